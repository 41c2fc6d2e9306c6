# Test registration shared by every suite under tests/.
#
# Every GoogleTest program writes a gtest XML report to
# <build>/test-results/<name>.xml; `./run test` counts passed, failed and
# skipped test cases from those reports, and counts any other CTest test (a
# script, a fuzz run) as one case from CTest's own JUnit report. A script
# that skips itself exits 77 (SKIP_RETURN_CODE); a test that did not run at
# all counts as failed.
#
# Labels tell `./run test` which services to start before CTest runs:
#   xvfb  the test needs an X display (DISPLAY is exported)
#   jack  the test needs a JACK server (JACK_DEFAULT_SERVER and
#         TORVANE_JACK_SERVER name it, TORVANE_JACK_PERIOD gives its period)
#   wine  the test runs a Windows program under Wine
# A test with a service label that is run by plain `ctest` without those
# services should skip itself (GTEST_SKIP, exit 77) when the variable is
# missing; `./run test` fails a preset whose suite of such a label ran none
# of its tests.
#
# A test that runs a program checks its exit status as well as its output:
# tests/expect_run.cmake does both, where PASS_REGULAR_EXPRESSION would
# look at the output alone.

include_guard(GLOBAL)

set(TORVANE_TEST_RESULTS_DIR ${CMAKE_BINARY_DIR}/test-results)

# How a Windows program under Wine names a host path: Wine maps drive Z: to the
# root of the host file system, and a path without a drive would be taken as one
# on the current drive. Native programs use host paths as they are.
if(CMAKE_CROSSCOMPILING AND WIN32 AND CMAKE_HOST_UNIX)
  set(TORVANE_TEST_PATH_PREFIX "Z:")
else()
  set(TORVANE_TEST_PATH_PREFIX "")
endif()

# A command put in front of every test command, e.g. "setarch;x86_64;-R".
set(TORVANE_TEST_LAUNCHER "" CACHE STRING "Command that runs each native test program")

# Seconds a test may take before CTest stops it; nothing may hang a run.
set(TORVANE_TEST_TIMEOUT 600 CACHE STRING "Default per-test timeout in seconds")

# torvane_add_gtest(NAME <test> TARGET <gtest executable>
#                   [ARGS <arg>...] [LABELS <label>...] [TIMEOUT <s>]
#                   [ENVIRONMENT <VAR=value>...] [WORKING_DIRECTORY <dir>])
function(torvane_add_gtest)
  cmake_parse_arguments(T "" "NAME;TARGET;TIMEOUT;WORKING_DIRECTORY" "ARGS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_NAME OR NOT T_TARGET)
    message(FATAL_ERROR "torvane_add_gtest needs NAME and TARGET")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${TORVANE_TEST_TIMEOUT})
  endif()
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(launcher)
  if(NOT CMAKE_CROSSCOMPILING)
    set(launcher ${TORVANE_TEST_LAUNCHER})
  endif()
  # A target name as first word lets CMake put the cross-compiling emulator
  # (Wine) in front; a launcher needs the file path instead.
  if(launcher)
    set(program ${launcher} $<TARGET_FILE:${T_TARGET}>)
  else()
    set(program ${T_TARGET})
  endif()
  add_test(NAME ${T_NAME}
    COMMAND ${program} --gtest_output=xml:${TORVANE_TEST_PATH_PREFIX}${TORVANE_TEST_RESULTS_DIR}/${T_NAME}.xml ${T_ARGS}
    WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  set(env TORVANE_TEST_RESULTS_DIR=${TORVANE_TEST_PATH_PREFIX}${TORVANE_TEST_RESULTS_DIR}
      TORVANE_BIN_DIR=${TORVANE_TEST_PATH_PREFIX}${CMAKE_RUNTIME_OUTPUT_DIRECTORY} ${T_ENVIRONMENT})
  set_tests_properties(${T_NAME} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    LABELS "gtest;${T_LABELS}"
    ENVIRONMENT "${env}")
endfunction()
