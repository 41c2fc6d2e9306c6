# Runs one program and checks both how it ended and what it printed:
#
#   cmake -DEXPECT_EXIT=<status> [-DEXPECT_LINE_1=<line> [-DEXPECT_LINE_2=<line> ...]]
#         [-DTIMEOUT=<seconds>] -P expect_run.cmake -- <program> [<arg>...]
#
# Passes only when the program exits with EXPECT_EXIT (a crash, a time-out or
# any other status fails) and its output, stdout and stderr together, holds
# each EXPECT_LINE_n as a whole line, in that order (other lines may come
# between). CTest's PASS_REGULAR_EXPRESSION looks at the output alone: a
# program that printed the right line and then crashed, or exited 0 where it
# should say 1, would pass.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED EXPECT_EXIT)
  message(FATAL_ERROR "expect_run: EXPECT_EXIT is required")
endif()
if(NOT DEFINED TIMEOUT)
  set(TIMEOUT 300)
endif()

set(command)
set(after_separator FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(after_separator)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(after_separator TRUE)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "expect_run: no program given after --")
endif()

list(JOIN command " " shown)
message("expect_run: ${shown}")
execute_process(COMMAND ${command}
                RESULT_VARIABLE status
                OUTPUT_VARIABLE output
                ERROR_VARIABLE output
                TIMEOUT ${TIMEOUT})
# Windows programs under Wine end their lines with CR LF.
string(REPLACE "\r" "" output "${output}")
message("${output}")

set(problems)
if(NOT status STREQUAL EXPECT_EXIT)
  list(APPEND problems "exit status '${status}', expected ${EXPECT_EXIT}")
endif()
set(rest "\n${output}\n")
set(n 1)
while(DEFINED EXPECT_LINE_${n})
  set(line "${EXPECT_LINE_${n}}")
  string(FIND "${rest}" "\n${line}\n" at)
  if(at EQUAL -1)
    list(APPEND problems "no line '${line}'${ordered}")
    break()
  endif()
  string(LENGTH "\n${line}" length)
  math(EXPR from "${at} + ${length}")
  string(SUBSTRING "${rest}" ${from} -1 rest)
  set(ordered " after '${line}'")
  math(EXPR n "${n} + 1")
endwhile()

if(problems)
  list(JOIN problems "; " text)
  message(FATAL_ERROR "expect_run: ${text}")
endif()
math(EXPR checked "${n} - 1")
message("expect_run: exit status ${status} and ${checked} expected line(s), as expected")
