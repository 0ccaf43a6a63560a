# Install step (included by cmake_install.cmake): writes the example systemd
# unit with the paths of this installation, so `cmake --install --prefix P`
# is honoured. Set before: QUIBIO_UNIT_TEMPLATE, QUIBIO_SBINDIR and
# QUIBIO_CONFDIR (relative ones are taken below the install prefix).
foreach(dir QUIBIO_SBINDIR QUIBIO_CONFDIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
set(unit "$ENV{DESTDIR}${QUIBIO_CONFDIR}/quibio-gateway.service")
message(STATUS "Installing: ${unit}")
configure_file("${QUIBIO_UNIT_TEMPLATE}" "${unit}" @ONLY)
