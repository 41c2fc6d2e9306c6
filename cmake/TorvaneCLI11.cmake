# CLI11 is header-only. Debian's package ships a CMake config for native
# builds; a cross build (mingw) cannot use the host's /usr/include as a whole,
# so the CLI headers alone are copied into the build tree.
if(TARGET CLI11::CLI11)
  return()
endif()
find_package(CLI11 CONFIG QUIET GLOBAL)
if(NOT TARGET CLI11::CLI11)
  find_path(TORVANE_CLI11_DIR CLI/CLI.hpp PATHS /usr/include /usr/local/include NO_CMAKE_FIND_ROOT_PATH)
  if(NOT TORVANE_CLI11_DIR)
    message(FATAL_ERROR "CLI11 not found: install libcli11-dev or set TORVANE_CLI11_DIR")
  endif()
  file(COPY ${TORVANE_CLI11_DIR}/CLI DESTINATION ${CMAKE_BINARY_DIR}/cli11-include)
  add_library(torvane_cli11 INTERFACE)
  target_include_directories(torvane_cli11 SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/cli11-include)
  add_library(CLI11::CLI11 ALIAS torvane_cli11)
endif()
