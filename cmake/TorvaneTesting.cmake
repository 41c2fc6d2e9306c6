# Test registration shared by every suite under tests/.
#
# A GoogleTest program (or a program and a filter) is one CTest test named
# after its suite (torvane_add_gtest's NAME): its cases run in one process,
# which writes GoogleTest's XML report to <build>/test-results/gtest-<NAME>.xml.
# The build lists its cases (--gtest_list_tests) into
# <build>/gtest-cases/<NAME>.txt. The summary of a run (scripts/test_summary.py)
# counts cases, not programs: those the XML report names as passed, failed or
# skipped (GTEST_SKIP, or disabled in the source), and as failed, by name,
# each listed case the report does not have (its program crashed, timed out or
# did not run). A script that exits 77 (SKIP_RETURN_CODE) is skipped; a test
# that did not run at all (its program missing, its fixture failed) is failed.
#
# Labels say which servers a test needs; CTest starts them itself, as fixture
# tests (label "service", testing/services/service.sh), before the first test
# that needs one and stops them after the last:
#   jack  a JACK server of this build folder's own: JACK_DEFAULT_SERVER and
#         TORVANE_JACK_SERVER name it, TORVANE_JACK_PERIOD gives its period
#   xvfb  an X display: the file TORVANE_XVFB_DISPLAY_FILE names holds it
#         (tests/gui/with_display.sh reads it)
#   wine  the test runs a Windows program under Wine; the Wine prefixes'
#         servers are stopped after the last such test
# torvane_add_gtest does this for GoogleTest programs; a folder that adds
# other tests with these labels calls torvane_test_services() first.
#
# A test that runs a program checks its exit status as well as its output:
# tests/expect_run.cmake does both, where PASS_REGULAR_EXPRESSION would
# look at the output alone.

# Its settings are variables of the including folder: a folder whose parent
# did not include it (the web preset adds tests/web and tests/web_unit side
# by side) includes it again and gets them too.
include_guard(DIRECTORY)

set(TORVANE_TEST_RESULTS_DIR ${CMAKE_BINARY_DIR}/test-results)

# How a Windows program under Wine names a host path: Wine maps drive Z: to the
# root of the host file system, and a path without a drive would be taken as one
# on the current drive. Native programs use host paths as they are.
if(CMAKE_CROSSCOMPILING AND WIN32 AND CMAKE_HOST_UNIX)
  set(TORVANE_TEST_PATH_PREFIX "Z:")
else()
  set(TORVANE_TEST_PATH_PREFIX "")
endif()

# A command put in front of every native test program, e.g. "setarch;-R"
# (the linux-tsan preset sets it). Dropped, with a warning, when it cannot
# run here.
set(TORVANE_TEST_LAUNCHER "" CACHE STRING "Command that runs each native test program")
set(TORVANE_TEST_LAUNCHER_COMMAND)
if(TORVANE_TEST_LAUNCHER AND NOT CMAKE_CROSSCOMPILING)
  execute_process(COMMAND ${TORVANE_TEST_LAUNCHER} true RESULT_VARIABLE launcher_result
                  OUTPUT_QUIET ERROR_QUIET)
  if(launcher_result EQUAL 0)
    set(TORVANE_TEST_LAUNCHER_COMMAND ${TORVANE_TEST_LAUNCHER})
  else()
    message(WARNING "TORVANE_TEST_LAUNCHER (${TORVANE_TEST_LAUNCHER}) does not run here: tests run without it")
  endif()
endif()

# Seconds a GoogleTest program, all its cases together, may take before CTest
# stops it; nothing may hang a run. The linux debug build's unit tests take
# about 75 s; the sanitizer builds many times that.
set(TORVANE_GTEST_TIMEOUT 1800 CACHE STRING "Default timeout of a GoogleTest program's run, in seconds")

# Programs of a native release build that some suites run beside the ones
# under test: the device on JACK for the Windows tools, the ThreadSanitizer
# build's tool and the browser page, the sequencer over JACK, the packing
# tool. ./run builds them first.
set(TORVANE_NATIVE_BIN_DIR ${PROJECT_SOURCE_DIR}/build/linux-release/bin CACHE PATH
    "bin folder of a native release build: torvane-devsim, with-jack-seq, torvane-pack, jack-midi-flood")

# The servers of the fixtures. The JACK server's name is this build folder's
# own (a hash of its path): two clones, or two build folders, tested at the
# same time never share a server, and the name needs no process id.
set(TORVANE_TEST_JACK_PERIOD 128 CACHE STRING "Period of the tests' JACK server, in frames at 48 kHz")
# Real-time (-R) as musicians run it; the linux-tsan preset turns it off:
# ThreadSanitizer's instrumented clients cannot keep a real-time server's
# cycle (jackd: "SuspendRefNum error", xruns of 27-53 ms, and what a peer sent
# in such a cycle never arrives), and its JACK tests look for races, not for
# timing. Its launcher, setarch -R, gives ThreadSanitizer's shadow memory the
# fixed layout it needs on kernels with high mmap entropy.
option(TORVANE_TEST_JACK_REALTIME "Run the tests' JACK server with real-time scheduling (-R)" ON)
string(SHA1 build_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${build_hash}" 0 12 build_hash)
set(TORVANE_TEST_JACK_SERVER "torvane-${build_hash}")
set(TORVANE_TEST_SERVICE_DIR ${CMAKE_BINARY_DIR}/test-services)
set(TORVANE_TEST_SERVICE_SCRIPT ${PROJECT_SOURCE_DIR}/testing/services/service.sh)

# The fixture properties and environment for a test with these labels.
function(torvane_service_properties labels out_fixtures out_env)
  set(fixtures)
  set(env)
  if("jack" IN_LIST labels)
    list(APPEND fixtures torvane_jackd)
    list(APPEND env JACK_DEFAULT_SERVER=${TORVANE_TEST_JACK_SERVER} TORVANE_JACK_SERVER=${TORVANE_TEST_JACK_SERVER}
         TORVANE_JACK_PERIOD=${TORVANE_TEST_JACK_PERIOD} JACK_NO_AUDIO_RESERVATION=1
         TORVANE_TEST_SERVICE_DIR=${TORVANE_TEST_SERVICE_DIR})
  endif()
  if("xvfb" IN_LIST labels)
    list(APPEND fixtures torvane_xvfb)
    list(APPEND env TORVANE_XVFB_DISPLAY_FILE=${TORVANE_TEST_SERVICE_DIR}/xvfb.display)
  endif()
  if("wine" IN_LIST labels)
    list(APPEND fixtures torvane_wine)
  endif()
  if(fixtures)
    set_property(GLOBAL APPEND PROPERTY TORVANE_SERVICES_USED ${fixtures})
  endif()
  set(${out_fixtures} ${fixtures} PARENT_SCOPE)
  set(${out_env} ${env} PARENT_SCOPE)
endfunction()

# Gives every test of the current folder that carries a service label its
# fixture and environment. Called by torvane_test_services() at the end of
# the folder, so that early return()s do not skip it.
function(torvane_attach_services)
  get_directory_property(tests TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} LABELS labels)
    if(NOT labels)
      continue()
    endif()
    torvane_service_properties("${labels}" fixtures env)
    if(fixtures)
      set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED ${fixtures})
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${env})
    endif()
  endforeach()
endfunction()

macro(torvane_test_services)
  cmake_language(DEFER CALL torvane_attach_services)
endmacro()

# The fixture tests themselves, for the services some test of this build
# asked for (called once, after every suite is added).
function(torvane_add_service_fixtures)
  get_property(used GLOBAL PROPERTY TORVANE_SERVICES_USED)
  set(script bash ${TORVANE_TEST_SERVICE_SCRIPT})
  if("torvane_jackd" IN_LIST used)
    if(TORVANE_TEST_JACK_REALTIME)
      set(mode realtime)
    else()
      set(mode no-realtime)
    endif()
    add_test(NAME service_jackd_start COMMAND ${script} jackd start ${TORVANE_TEST_SERVICE_DIR}
             ${TORVANE_TEST_JACK_SERVER} ${TORVANE_TEST_JACK_PERIOD} ${mode})
    add_test(NAME service_jackd_stop COMMAND ${script} jackd stop ${TORVANE_TEST_SERVICE_DIR})
    set_tests_properties(service_jackd_start PROPERTIES FIXTURES_SETUP torvane_jackd)
    set_tests_properties(service_jackd_stop PROPERTIES FIXTURES_CLEANUP torvane_jackd)
  endif()
  if("torvane_wine" IN_LIST used)
    add_test(NAME service_wine_stop COMMAND ${script} wine stop ${CMAKE_BINARY_DIR}/wineprefix
             ${CMAKE_BINARY_DIR}/wineprefix-gui)
    set_tests_properties(service_wine_stop PROPERTIES FIXTURES_CLEANUP torvane_wine)
  endif()
  if("torvane_xvfb" IN_LIST used)
    add_test(NAME service_xvfb_start COMMAND ${script} xvfb start ${TORVANE_TEST_SERVICE_DIR})
    add_test(NAME service_xvfb_stop COMMAND ${script} xvfb stop ${TORVANE_TEST_SERVICE_DIR})
    set_tests_properties(service_xvfb_start PROPERTIES FIXTURES_SETUP torvane_xvfb)
    set_tests_properties(service_xvfb_stop PROPERTIES FIXTURES_CLEANUP torvane_xvfb)
    # Wine's programs hold the display: their servers end before it does.
    if(TEST service_wine_stop)
      set_tests_properties(service_xvfb_stop PROPERTIES DEPENDS service_wine_stop)
    endif()
  endif()
  foreach(test service_jackd_start service_jackd_stop service_wine_stop service_xvfb_start service_xvfb_stop)
    if(TEST ${test})
      set_tests_properties(${test} PROPERTIES LABELS service TIMEOUT 120)
    endif()
  endforeach()
endfunction()

# Where a GoogleTest program's cases are listed and its XML report goes. The
# summary of a run (scripts/test_summary.py) finds them by the same names.
set(TORVANE_GTEST_CASES_DIR ${CMAKE_BINARY_DIR}/gtest-cases)

# torvane_add_gtest(NAME <suite> TARGET <gtest executable>
#                   [FILTER <gtest filter>] [LABELS <label>...] [TIMEOUT <s>]
#                   [ENVIRONMENT <VAR=value>...] [WORKING_DIRECTORY <dir>]
#                   [PROPERTIES <name> <value>...])
# The program's cases (those FILTER selects) become the CTest test <suite>,
# one process for all of them: a Windows program under Wine takes seconds to
# start, and none of the cases needs a process of its own (none is a death
# test or changes process-wide state another case reads). TIMEOUT is the
# whole program's, TORVANE_GTEST_TIMEOUT when not given.
function(torvane_add_gtest)
  cmake_parse_arguments(T "" "NAME;TARGET;TIMEOUT;WORKING_DIRECTORY;FILTER" "LABELS;ENVIRONMENT;PROPERTIES"
                        ${ARGN})
  if(NOT T_NAME OR NOT T_TARGET)
    message(FATAL_ERROR "torvane_add_gtest needs NAME and TARGET")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${TORVANE_GTEST_TIMEOUT})
  endif()
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  # What runs the program: Wine for the cross build, the launcher natively.
  if(CMAKE_CROSSCOMPILING)
    set(runner ${CMAKE_CROSSCOMPILING_EMULATOR})
  else()
    set(runner ${TORVANE_TEST_LAUNCHER_COMMAND})
  endif()
  set(filter)
  if(T_FILTER)
    set(filter --gtest_filter=${T_FILTER})
  endif()

  # The cases, listed when the program is built. Wine's first start in a new
  # prefix takes a while.
  set(cases ${TORVANE_GTEST_CASES_DIR}/${T_NAME}.txt)
  string(REPLACE ";" "|" runner_arg "${runner}")
  add_custom_command(TARGET ${T_TARGET} POST_BUILD
    COMMAND ${CMAKE_COMMAND} "-DRUNNER=${runner_arg}" -DPROGRAM=$<TARGET_FILE:${T_TARGET}>
            "-DFILTER=${filter}" -DOUTPUT=${cases} -DTIMEOUT=300
            -P ${PROJECT_SOURCE_DIR}/cmake/TorvaneGtestList.cmake
    VERBATIM)

  set(labels gtest ${T_LABELS})
  torvane_service_properties("${labels}" fixtures service_env)
  set(env TORVANE_TEST_RESULTS_DIR=${TORVANE_TEST_PATH_PREFIX}${TORVANE_TEST_RESULTS_DIR}
      TORVANE_BIN_DIR=${TORVANE_TEST_PATH_PREFIX}${CMAKE_RUNTIME_OUTPUT_DIRECTORY} ${service_env} ${T_ENVIRONMENT})
  add_test(NAME ${T_NAME}
    COMMAND ${runner} $<TARGET_FILE:${T_TARGET}> ${filter}
            --gtest_output=xml:${TORVANE_TEST_PATH_PREFIX}${TORVANE_TEST_RESULTS_DIR}/gtest-${T_NAME}.xml
    WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  # One registration of a program at a time, as when all its cases ran in
  # one process: cases that run the device model in real time must not share
  # the cores with each other (discovery credits a probe's answer only within
  # 10 ms).
  set_tests_properties(${T_NAME} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    LABELS "${labels}"
    ENVIRONMENT "${env}"
    RESOURCE_LOCK torvane_gtest_${T_TARGET})
  if(fixtures)
    set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED "${fixtures}")
  endif()
  if(T_PROPERTIES)
    set_tests_properties(${T_NAME} PROPERTIES ${T_PROPERTIES})
  endif()
endfunction()
