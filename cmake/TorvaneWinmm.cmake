# torvane_winmm_delayload: what a Windows target links for WinMM, instead of
# winmm itself.
#
# winmm.dll is not one of the KnownDLLs that Windows always takes from its
# system folder. Imported the ordinary way, it is looked for first in the
# executable's own folder before any of our code runs, so a winmm.dll planted
# beside a downloaded tool would be loaded in its place. Delay-loaded, it is
# loaded by the first call into it, after the entry point has restricted
# the DLL search to the system folder (SetDefaultDllDirectories, the first
# thing in every wWinMain/main that can reach WinMM).
include_guard(GLOBAL)
if(NOT WIN32)
  return()
endif()

add_library(torvane_winmm_delayload INTERFACE)
if(MSVC)
  target_link_libraries(torvane_winmm_delayload INTERFACE winmm delayimp)
  # 4199: a program that links the protocol without calling WinMM
  # (torvane-pack) has nothing to delay-load.
  target_link_options(torvane_winmm_delayload INTERFACE /DELAYLOAD:winmm.dll /IGNORE:4199)
else()
  # GNU ld links delay-import libraries made by dlltool; the helper they call
  # (__delayLoadHelper2) is in mingw-w64's runtime.
  if(NOT CMAKE_DLLTOOL)
    find_program(CMAKE_DLLTOOL NAMES ${TORVANE_MINGW_TRIPLE}-dlltool dlltool REQUIRED)
  endif()
  set(def ${CMAKE_CURRENT_LIST_DIR}/winmm.def)
  set(lib ${CMAKE_BINARY_DIR}/lib/libwinmm_delay.a)
  add_custom_command(
    OUTPUT ${lib}
    COMMAND ${CMAKE_DLLTOOL} --input-def ${def} --output-delaylib ${lib}
    DEPENDS ${def}
    COMMENT "Making the delay-import library for winmm.dll"
    VERBATIM)
  add_custom_target(torvane_winmm_delaylib DEPENDS ${lib})
  add_dependencies(torvane_winmm_delayload torvane_winmm_delaylib)
  target_link_libraries(torvane_winmm_delayload INTERFACE ${lib})
endif()
