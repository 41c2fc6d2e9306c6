# Test registration shared by every suite under tests/.
#
# Every GoogleTest case is a CTest test of its own (gtest_discover_tests),
# named <suite name>.<TestSuite>.<Test>, so CTest's counts are the cases'
# counts; each case writes its gtest XML report to <build>/test-results/. A
# case that calls GTEST_SKIP, and a script that exits 77 (SKIP_RETURN_CODE),
# is skipped; a test that did not run at all (its program missing, its
# fixture failed) is failed.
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

# Seconds a test may take before CTest stops it; nothing may hang a run.
set(TORVANE_TEST_TIMEOUT 600 CACHE STRING "Default per-test timeout in seconds")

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

include(GoogleTest)

# torvane_add_gtest(NAME <suite> TARGET <gtest executable>
#                   [FILTER <gtest filter>] [LABELS <label>...] [TIMEOUT <s>]
#                   [ENVIRONMENT <VAR=value>...] [WORKING_DIRECTORY <dir>]
#                   [PROPERTIES <name> <value>...])
# Each case of the program becomes the CTest test <suite>.<TestSuite>.<Test>.
function(torvane_add_gtest)
  cmake_parse_arguments(T "" "NAME;TARGET;TIMEOUT;WORKING_DIRECTORY;FILTER" "LABELS;ENVIRONMENT;PROPERTIES"
                        ${ARGN})
  if(NOT T_NAME OR NOT T_TARGET)
    message(FATAL_ERROR "torvane_add_gtest needs NAME and TARGET")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${TORVANE_TEST_TIMEOUT})
  endif()
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  # gtest_discover_tests puts the target's emulator in front of the listing
  # and of every case: Wine for the cross build, the launcher natively.
  if(TORVANE_TEST_LAUNCHER_COMMAND)
    set_property(TARGET ${T_TARGET} PROPERTY CROSSCOMPILING_EMULATOR ${TORVANE_TEST_LAUNCHER_COMMAND})
  endif()
  set(labels gtest ${T_LABELS})
  torvane_service_properties("${labels}" fixtures service_env)
  set(env TORVANE_TEST_RESULTS_DIR=${TORVANE_TEST_PATH_PREFIX}${TORVANE_TEST_RESULTS_DIR}
      TORVANE_BIN_DIR=${TORVANE_TEST_PATH_PREFIX}${CMAKE_RUNTIME_OUTPUT_DIRECTORY} ${service_env} ${T_ENVIRONMENT})
  set(filter)
  if(T_FILTER)
    set(filter TEST_FILTER ${T_FILTER})
  endif()
  gtest_discover_tests(${T_TARGET}
    TEST_PREFIX ${T_NAME}.
    ${filter}
    TEST_LIST torvane_cases_${T_NAME}
    WORKING_DIRECTORY ${T_WORKING_DIRECTORY}
    XML_OUTPUT_DIR ${TORVANE_TEST_PATH_PREFIX}${TORVANE_TEST_RESULTS_DIR}
    # Wine's first start in a new prefix takes a while.
    DISCOVERY_TIMEOUT 300)
  # The cases' properties, set by CTest after it has read the list of cases
  # (gtest_discover_tests' own PROPERTIES would split the lists below).
  set(text "foreach(case IN LISTS torvane_cases_${T_NAME})\n  set_tests_properties(\"\${case}\" PROPERTIES\n")
  # One case of a program at a time, as when they all ran in one process:
  # cases that run the device model in real time must not share the cores
  # with each other (discovery credits a probe's answer only within 10 ms).
  string(APPEND text "    TIMEOUT ${T_TIMEOUT}\n    LABELS [==[${labels}]==]\n    ENVIRONMENT [==[${env}]==]\n"
         "    RESOURCE_LOCK torvane_gtest_${T_NAME}\n")
  if(fixtures)
    string(APPEND text "    FIXTURES_REQUIRED [==[${fixtures}]==]\n")
  endif()
  foreach(item IN LISTS T_PROPERTIES)
    string(APPEND text "    [==[${item}]==]\n")
  endforeach()
  string(APPEND text "  )\nendforeach()\n")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_case_properties.cmake)
  file(WRITE ${file} "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
