# Makes OUT_DIR/Torvane.exe: TOOL packed with a 1000-byte sample firmware named
# sample-1000.bin, by the real make-sample-firmware and torvane-pack under the
# emulator.
file(MAKE_DIRECTORY "${OUT_DIR}")
set(payload "${OUT_DIR}/sample-1000.bin")
file(REMOVE "${OUT_DIR}/Torvane.exe")
execute_process(COMMAND ${EMULATOR} "${MAKE_SAMPLE}" "${PATH_PREFIX}${payload}" 1000
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make-sample-firmware failed: ${rc}")
endif()
execute_process(COMMAND ${EMULATOR} "${PACK}" "${PATH_PREFIX}${TOOL}" "${PATH_PREFIX}${payload}"
                        -o "${PATH_PREFIX}${OUT_DIR}/Torvane.exe"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "torvane-pack failed: ${rc}")
endif()
execute_process(COMMAND ${EMULATOR} "${PACK}" --info "${PATH_PREFIX}${OUT_DIR}/Torvane.exe"
                RESULT_VARIABLE rc OUTPUT_VARIABLE info ERROR_VARIABLE info)
string(REPLACE "\r" "" info "${info}")
message("${info}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "torvane-pack --info exited ${rc}: the packed Torvane.exe is not well-formed")
endif()
# What was packed is what --info reads back: the name, and the payload's
# length at the 2 MiB mark plus the 512-byte header.
foreach(line "Torvane.exe: well-formed firmware image" "  name: sample-1000.bin"
             "  payload: 1000 bytes at offset 2097664")
  string(FIND "\n${info}\n" "\n${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "torvane-pack --info did not say '${line}'")
  endif()
endforeach()
