# A winmm.dll planted beside a tool (the stand-in of planted_winmm.cpp) must
# not be loaded: each tool is copied into a folder of its own with the
# stand-in beside it, as a download would sit in a Downloads folder, and run
# with WINEDLLOVERRIDES=winmm=n,b so that Wine, as Windows does, takes a
# winmm.dll from the program's folder before its own. Every run must end as
# it does without the stand-in (exit status and output) and leave no trace of
# it (its line on the standard error, its file winmm.dll.loaded).
#
#   cmake -DMODE=console|dialog -DEMULATOR=wine-run -DPATH_PREFIX=Z:
#         -DWORK_DIR=... -DPLANTED=winmm.dll -DPROBE=winmm_import_probe.exe
#         -DIMAGE=packed/Torvane.exe (the image the runs read; in dialog
#                 mode also the tool itself, packed as it is shipped)
#         console: -DCONSOLE_TOOL=torvane.exe
#         dialog:  -DSIM_TOOL=TorvaneSim.exe -DDRIVER=dialog_driver.exe
#                  -DWITH_DISPLAY=with_display.sh -DARTIFACTS=dir
#         -P dll_planting.cmake
#
# First a program that imports WinMM at load time runs beside the stand-in
# and must load it: otherwise nothing here could catch a tool that does.
cmake_minimum_required(VERSION 3.25)

foreach(var MODE EMULATOR WORK_DIR PLANTED PROBE IMAGE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "dll_planting.cmake needs -D${var}=...")
  endif()
endforeach()

set(ENV{WINEDLLOVERRIDES} "winmm=n,b")
set(planted_line "planted winmm.dll loaded")
set(failures 0)

# A fresh folder holding a copy of PROGRAM and the stand-in.
function(downloads_folder name program out_dir)
  set(dir "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  file(COPY "${program}" "${PLANTED}" DESTINATION "${dir}")
  set(${out_dir} "${dir}" PARENT_SCOPE)
endfunction()

# run_case(NAME DIR EXPECTED_EXIT PLANTED_LOADED REGEX... COMMAND ...):
# runs the command, then checks its exit status, that its output (standard
# output and error together) matches every REGEX, and whether the stand-in
# in DIR was loaded (PLANTED_LOADED YES or NO).
function(run_case name dir expected_exit planted_loaded)
  cmake_parse_arguments(C "" "" "REGEX;COMMAND" ${ARGN})
  set(marker "${dir}/winmm.dll.loaded")
  file(REMOVE "${marker}")
  execute_process(COMMAND ${C_COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "--- ${name}: exit ${rc}\n${out}${err}")
  set(problems)
  if(NOT rc STREQUAL expected_exit)
    list(APPEND problems "exit status ${rc}, expected ${expected_exit}")
  endif()
  foreach(regex IN LISTS C_REGEX)
    if(NOT "${out}${err}" MATCHES "${regex}")
      list(APPEND problems "no output matching '${regex}'")
    endif()
  endforeach()
  set(loaded NO)
  set(evidence)
  if(EXISTS "${marker}")
    set(loaded YES)
    list(APPEND evidence "${marker} was written")
  endif()
  string(FIND "${out}${err}" "${planted_line}" at)
  if(NOT at EQUAL -1)
    set(loaded YES)
    list(APPEND evidence "'${planted_line}' was printed")
  endif()
  if(planted_loaded AND NOT loaded)
    list(APPEND problems "the winmm.dll beside it was not loaded")
  elseif(NOT planted_loaded AND loaded)
    string(JOIN " and " evidence ${evidence})
    list(APPEND problems "the winmm.dll beside it WAS loaded (${evidence})")
  endif()
  if(problems)
    foreach(problem IN LISTS problems)
      message(STATUS "FAIL ${name}: ${problem}")
    endforeach()
    math(EXPR n "${failures} + 1")
    set(failures ${n} PARENT_SCOPE)
  else()
    message(STATUS "ok ${name}")
  endif()
endfunction()

set(image "${PATH_PREFIX}${IMAGE}")

downloads_folder(probe "${PROBE}" dir)
get_filename_component(probe_name "${PROBE}" NAME)
run_case(load_time_import_loads_planted_dll "${dir}" 0 YES
  REGEX "MIDI outputs: [0-9]+"
  COMMAND ${EMULATOR} "${dir}/${probe_name}")
if(failures GREATER 0)
  message(FATAL_ERROR "A program importing winmm.dll at load time did not load the one beside it: "
                      "this set-up cannot show whether the tools would")
endif()

if(MODE STREQUAL "console")
  downloads_folder(console "${CONSOLE_TOOL}" dir)
  get_filename_component(tool_name "${CONSOLE_TOOL}" NAME)
  set(tool "${dir}/${tool_name}")
  # `list` asks WinMM for its ports; Wine here has none, a machine with ALSA
  # may have some.
  run_case(console_list_over_winmm "${dir}" 0 NO
    REGEX "MIDI inputs \\([0-9]+\\):" "MIDI outputs \\([0-9]+\\):"
    COMMAND ${EMULATOR} "${tool}" list)
  run_case(console_upgrade_over_winmm_no_ports "${dir}" 1 NO
    REGEX "Finding MIDI device\\.\\.\\." "Can not found any MIDI devices, please plug device and restart program"
    COMMAND ${EMULATOR} "${tool}" "--image=${image}")
  # The simulation needs no MIDI, but the run still holds a fine timer
  # through WinMM (timeBeginPeriod).
  run_case(console_sim_completes "${dir}" 0 NO
    REGEX "Complete!!!" "the device holds exactly the firmware that was packed"
    COMMAND ${EMULATOR} "${tool}" --midi=sim --sim-time=virtual "--image=${image}")
elseif(MODE STREQUAL "dialog")
  foreach(var SIM_TOOL DRIVER WITH_DISPLAY ARTIFACTS)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "dll_planting.cmake MODE=dialog needs -D${var}=...")
    endif()
  endforeach()
  # The packed tool as shipped, over WinMM: Start, "Can not found any MIDI
  # devices", Exit with status 0 (dialog_driver checks the dialog).
  downloads_folder(dialog "${IMAGE}" dir)
  get_filename_component(tool_name "${IMAGE}" NAME)
  run_case(dialog_over_winmm_no_ports "${dir}" 0 NO
    REGEX "no-midi: passed"
    COMMAND "${WITH_DISPLAY}" "${ARTIFACTS}" ${EMULATOR} "${DRIVER}" no-midi
            --program "${PATH_PREFIX}${dir}/${tool_name}")
  downloads_folder(dialog-sim "${SIM_TOOL}" dir)
  get_filename_component(tool_name "${SIM_TOOL}" NAME)
  run_case(dialog_sim_completes "${dir}" 0 NO
    REGEX "complete: passed"
    COMMAND "${WITH_DISPLAY}" "${ARTIFACTS}" ${EMULATOR} "${DRIVER}" complete
            --program "${PATH_PREFIX}${dir}/${tool_name}"
            --program-args "--device loader --image ${image} --latency none --reply-delay-ms 0"
            --payload-name sample-1000.bin --payload-bytes 1000)
else()
  message(FATAL_ERROR "MODE is console or dialog, not '${MODE}'")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
