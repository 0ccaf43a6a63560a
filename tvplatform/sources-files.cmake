# File, directory, path, process, socket-utility and log-file modules of the
# platform library, the encrypted file format, and their tests. Included by
# tvplatform/CMakeLists.txt into the one target.
list(APPEND TVPLATFORM_SOURCES
  ${TV_ROOT}/tvplatform/src/tvfile.cpp
  ${TV_ROOT}/tvplatform/src/tvdir.cpp
  ${TV_ROOT}/tvplatform/src/tvpath.cpp
  ${TV_ROOT}/tvplatform/src/tvprocess.cpp
  ${TV_ROOT}/tvplatform/src/tvlog_file.cpp
  ${TV_ROOT}/tvplatform/src/tvsocket_util.cpp
  ${TV_ROOT}/tvcrypto/src/tvcrypto_dec.cpp
  ${TV_ROOT}/tvcrypto/src/tvcrypto_filekey.cpp
)

tvplatform_add_test(tvplatform_file_tests ${TV_ROOT}/tvplatform/tests/tv_file_tests.cpp)
tvplatform_add_test(tvplatform_path_tests ${TV_ROOT}/tvplatform/tests/tv_path_tests.cpp)
tvplatform_add_test(tvplatform_process_tests ${TV_ROOT}/tvplatform/tests/tv_process_tests.cpp)
tvplatform_add_test(tvplatform_sock_util_tests ${TV_ROOT}/tvplatform/tests/tv_sock_util_tests.cpp)
tvplatform_add_test(tvcrypto_dec_tests ${TV_ROOT}/tvcrypto/tests/tvcrypto_dec_tests.cpp)
tvplatform_add_test(tvplatform_log_file_tests ${TV_ROOT}/tvplatform/tests/tv_log_file_tests.cpp)
