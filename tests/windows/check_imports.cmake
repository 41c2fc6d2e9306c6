# cmake -DOBJDUMP=objdump "-DFILES=a.exe;b.exe" -P check_imports.cmake
#
# Fails when an executable imports, at load time, a DLL that Windows could
# take from the executable's own folder. Safe are the KnownDLLs, which
# Windows always maps from its system folder, API sets (api-ms-win-...,
# resolved by the loader, never looked for on disk), and comctl32 when the
# executable's manifest asks for Common Controls 6: it then comes from the
# side-by-side store. Anything else (winmm above all) must be delay-loaded
# after the DLL search has been restricted to the system folder.
cmake_minimum_required(VERSION 3.25)

set(known_dlls
  advapi32 comdlg32 gdi32 imm32 kernel32 msvcrt ole32 oleaut32 psapi rpcrt4 setupapi
  shell32 shlwapi user32 ws2_32)

set(failures 0)
foreach(file IN LISTS FILES)
  execute_process(COMMAND "${OBJDUMP}" -p "${file}" RESULT_VARIABLE rc OUTPUT_VARIABLE dump ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${file} failed: ${err}")
  endif()
  get_filename_component(name "${file}" NAME)
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
  if(NOT lines)
    message(FATAL_ERROR "${name}: no imports found in the output of ${OBJDUMP} -p")
  endif()
  set(manifest_cc6 NO)
  file(STRINGS "${file}" cc6 LIMIT_COUNT 1 REGEX "Microsoft\\.Windows\\.Common-Controls")
  if(cc6)
    set(manifest_cc6 YES)
  endif()
  set(seen)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^DLL Name: *" "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" lower)
    string(REGEX REPLACE "\\.dll$" "" base "${lower}")
    list(APPEND seen "${dll}")
    if(base IN_LIST known_dlls OR base MATCHES "^api-ms-win-")
      continue()
    endif()
    if(base STREQUAL "comctl32" AND manifest_cc6)
      continue()
    endif()
    message(STATUS "FAIL ${name} imports ${dll} at load time: a ${dll} beside it would be loaded instead")
    math(EXPR failures "${failures} + 1")
  endforeach()
  message(STATUS "${name}: load-time imports ${seen}")
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} unsafe load-time import(s)")
endif()
