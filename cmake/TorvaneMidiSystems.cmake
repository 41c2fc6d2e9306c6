# The libraries of the MIDI systems of Linux and macOS, found once for every
# folder that uses them (pkg-config's imported targets, global): JACK
# (PkgConfig::JACK), RtMidi (PkgConfig::RTMIDI) and ALSA (PkgConfig::ALSA;
# ALSA_INCLUDE_DIRS for its headers alone). A folder tests for the target it
# needs and says itself what is left out without it. Windows has WinMM.
include_guard(GLOBAL)

if(WIN32 OR CMAKE_CROSSCOMPILING)
  return()
endif()
find_package(PkgConfig QUIET)
if(NOT PKG_CONFIG_FOUND)
  return()
endif()
pkg_check_modules(JACK QUIET IMPORTED_TARGET GLOBAL jack)
pkg_check_modules(RTMIDI QUIET IMPORTED_TARGET GLOBAL rtmidi)
pkg_check_modules(ALSA QUIET IMPORTED_TARGET GLOBAL alsa)
