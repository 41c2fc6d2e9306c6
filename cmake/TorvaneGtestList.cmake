# Writes the cases of a GoogleTest program, as --gtest_list_tests prints them,
# to OUTPUT. Run by the build after the program is linked:
#   cmake -DRUNNER=<cmd|arg...> -DPROGRAM=<exe> [-DFILTER=--gtest_filter=...]
#         -DOUTPUT=<file> -DTIMEOUT=<s> -P TorvaneGtestList.cmake
# RUNNER (Wine, or a launcher) has its arguments separated by "|".
string(REPLACE "|" ";" runner "${RUNNER}")
execute_process(COMMAND ${runner} ${PROGRAM} ${FILTER} --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result
                TIMEOUT ${TIMEOUT})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${result}):\n${listing}${errors}")
endif()
get_filename_component(dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
file(WRITE ${OUTPUT}.part "${listing}")
file(RENAME ${OUTPUT}.part ${OUTPUT})
