# Placeholder: owned by the core runtime modules.
list(APPEND TVPLATFORM_SOURCES ${TV_ROOT}/tvplatform/src/tv_placeholder.cpp)
