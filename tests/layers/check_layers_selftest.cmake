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
  "apps/dialog/framework/win_thread.h|apps/dialog/worker/upgrade_messages.h|no"
  "core/image/firmware_image.h|core/upgrade/status_lines.h|no"
  "core/image/firmware_image.cpp|core/upgrade/upgrade_reporter.h|no"
  "core/image/image_layout.h|core/wire/message_formats.h|yes"
  "core/wire/seven_bit.cpp|core/image/image_layout.h|no"
  "core/link/midi_link.cpp|platform/clock/real_clock.h|no"
  "core/upgrade/transfer.cpp|core/link/midi_link.h|yes"
  "core/upgrade/transfer.cpp|sim/sim_clock.h|no"
  "core/upgrade/upgrade_runner.cpp|apps/dialog/worker/upgrade_messages.h|no"
  "platform/ports/port_services.cpp|core/link/midi_services.h|yes"
  "platform/ports/port_services.cpp|sim/sim_device.h|no"
  "platform/winmm/winmm_services.cpp|base/text_encoding.h|yes"
  "platform/clock/real_clock.cpp|platform/ports/doorbell.h|no"
  "sim/sim_device.cpp|platform/ports/midi_ports.h|yes"
  "sim/sim_device.cpp|platform/jack/jack_client.h|no"
  "sim/sim_device.cpp|apps/dialog/worker/run_upgrade.h|no"
  "apps/terminal/command_line.h|apps/dialog/framework/win32.h|no"
  "apps/terminal/console_view.cpp|apps/dialog/worker/upgrade_messages.h|no"
  "apps/terminal/device_run.h|core/upgrade/upgrade_runner.h|yes"
  "apps/devsim/torvane_devsim.cpp|apps/terminal/sha256.h|no"
  "apps/devsim/torvane_devsim.cpp|apps/dialog/worker/run_upgrade.h|no"
  "apps/dialog/worker/run_upgrade.cpp|apps/dialog/resource.h|no"
  "apps/dialog/worker/run_upgrade.cpp|apps/dialog/framework/win_thread.h|yes"
  "apps/dialog/torvane_dlg.cpp|apps/dialog/worker/run_upgrade.h|yes"
  "apps/pack/torvane_pack.cpp|platform/winmm/winmm_services.h|no"
  "base/file_io.cpp|core/image/image_layout.h|no"
  "base/sha256.cpp|testing/rigs/image_test_files.h|no"
  "sim/sim_device.cpp|tests/unit/sim_device_test.cpp|no"
  "core/upgrade/discovery.cpp|bench/link_runner.h|no"
  "tests/unit/sha256_test.cpp|apps/terminal/console_view.h|yes"
  "testing/rigs/upgrade_rig.h|sim/sim_device.h|yes"
)

# Writes `text` as the one file `source` of a tree of its own, runs the
# check on it and counts a failure when the check's verdict or its naming of
# the fault (`named`, on stderr) is not what the case expects.
set(failures 0)
set(index 0)
function(judge source text named accepted what)
  math(EXPR case "${index} + 1")
  set(index ${case} PARENT_SCOPE)
  set(tree ${WORK_DIR}/case-${case})
  file(REMOVE_RECURSE ${tree})
  file(WRITE ${tree}/${source} "// case ${case}\n${text}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${CHECKER}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${err}" "${named}" at)
  if(accepted STREQUAL "yes")
    if(NOT result EQUAL 0 OR NOT at EQUAL -1)
      message(SEND_ERROR "${source} ${what} should pass; exit ${result}:\n${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(result EQUAL 0 OR at EQUAL -1)
    message(SEND_ERROR "${source} ${what} should fail naming it; exit ${result}:\n${err}")
    math(EXPR failures "${failures} + 1")
  endif()
  set(failures ${failures} PARENT_SCOPE)
endfunction()

foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 source)
  list(GET fields 1 included)
  list(GET fields 2 accepted)
  judge(${source} "#include <vector>\n#include \"${included}\"  // why"
        "forbidden include: ${source} includes \"${included}\"" ${accepted} "including ${included}")
endforeach()

# file | a line of it | whether the check accepts it: window messages are
# the dialog's, its framework's and its worker's alone.
set(message_cases
  "apps/terminal/console_view.cpp|if (message == WM_UPGRADE_STATUS) Show()|no"
  "core/upgrade/upgrade_runner.cpp|PostMessage(window, WM_USER + 1000, 0, 0)|no"
  "sim/sim_device.cpp|  return WM_APP|no"
  "apps/dialog/worker/run_upgrade.cpp|PostMessage(window, WM_UPGRADE_STATUS, 0, 0)|yes"
  "apps/dialog/framework/dialog.cpp|case WM_INITDIALOG:|yes"
  "core/link/midi_link.cpp|// VmHWM_KIB is no window message|yes"
)
foreach(entry IN LISTS message_cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 source)
  list(GET fields 1 text)
  list(GET fields 2 accepted)
  judge(${source} "${text}" "window message outside the dialog: ${source}" ${accepted}
        "with \"${text}\"")
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of ${index} cases judged wrongly")
endif()
message(STATUS "${index} cases judged as expected")
