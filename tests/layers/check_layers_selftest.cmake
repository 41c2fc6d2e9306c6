# The layer check on small trees of one file each: it must fail on an
# include across a forbidden direction, naming the file and the include, and
# pass the allowed ones.
#
#   cmake -DCHECKER=cmake/check_layers.cmake -DWORK_DIR=<scratch> -P this file
cmake_minimum_required(VERSION 3.25)

foreach(var CHECKER WORK_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "set ${var}")
  endif()
endforeach()

# file | what it includes | whether the check accepts it
set(cases
  "framework/win_thread.h|worker/upgrade_messages.h|no"
  "image/firmware_image.h|protocol/status_lines.h|no"
  "image/firmware_image.cpp|protocol/upgrade_reporter.h|no"
  "image/image_layout.h|protocol/message_formats.h|yes"
  "cli/command_line.h|framework/win32.h|no"
  "tools/torvane_devsim.cpp|cli/sha256.h|no"
  "midi/sim/sim_device.cpp|worker/run_upgrade.h|no"
  "midi/winmm/winmm_services.cpp|base/text_encoding.h|yes"
  "protocol/transfer.cpp|midi/sim/sim_clock.h|no"
  "protocol/transfer.cpp|image/seven_bit.h|no"
  "worker/run_upgrade.cpp|app/resource.h|no"
  "worker/run_upgrade.cpp|framework/win_thread.h|yes"
  "base/file_io.cpp|image/image_layout.h|no"
  "base/sha256.cpp|tests/unit/image_test_files.h|no"
  "app/torvane_dlg.cpp|worker/run_upgrade.h|yes"
  "tests/unit/sha256_test.cpp|cli/console_view.h|yes"
  "cli/console_view.cpp|worker/upgrade_messages.h|no"
  "tools/torvane_devsim.cpp|worker/run_upgrade.h|no"
  "cli/device_run.h|worker/upgrade_runner.h|yes"
)

set(failures 0)
set(index 0)
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 source)
  list(GET fields 1 included)
  list(GET fields 2 accepted)
  math(EXPR index "${index} + 1")
  set(tree ${WORK_DIR}/case-${index})
  file(REMOVE_RECURSE ${tree})
  file(WRITE ${tree}/${source} "// case ${index}\n#include <vector>\n#include \"${included}\"  // why\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${CHECKER}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(named "forbidden include: ${source} includes \"${included}\"")
  string(FIND "${err}" "${named}" at)
  if(accepted STREQUAL "yes")
    if(NOT result EQUAL 0 OR NOT at EQUAL -1)
      message(SEND_ERROR "${source} including ${included} should pass; exit ${result}:\n${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(result EQUAL 0 OR at EQUAL -1)
    message(SEND_ERROR "${source} including ${included} should fail naming both; exit ${result}:\n${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of ${index} cases judged wrongly")
endif()
message(STATUS "${index} cases judged as expected")
