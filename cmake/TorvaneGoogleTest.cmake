include_guard(GLOBAL)

# GoogleTest for the test programs: Debian's libgtest-dev for native builds; built here from Debian's
# source package (/usr/src/googletest) when cross-compiling, when the native one
# is missing, or when asked to (the sanitizer presets do, so GoogleTest itself is
# instrumented too).
option(TORVANE_GTEST_FROM_SOURCE "Build GoogleTest from its source package" OFF)
set(TORVANE_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest source tree")
if(NOT CMAKE_CROSSCOMPILING AND NOT TORVANE_GTEST_FROM_SOURCE)
  find_package(GTest QUIET)
endif()
if(NOT TARGET GTest::gtest)
  if(NOT EXISTS ${TORVANE_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest not found: apt-get install googletest libgtest-dev")
  endif()
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_SHARED_LIBS OFF)
  if(EMSCRIPTEN)
    # The page's module has one thread.
    set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  endif()
  add_subdirectory(${TORVANE_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Older source trees define plain targets only.
  foreach(lib gtest gtest_main gmock gmock_main)
    if(TARGET ${lib} AND NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endif()
