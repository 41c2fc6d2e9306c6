# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64).
#
# The *-posix compiler variants are used on purpose: GCC 12's default win32 thread
# model has no std::thread, std::mutex or std::condition_variable.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TORVANE_MINGW_TRIPLE x86_64-w64-mingw32)

find_program(TORVANE_MINGW_CC NAMES ${TORVANE_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(TORVANE_MINGW_CXX NAMES ${TORVANE_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(TORVANE_MINGW_RC NAMES ${TORVANE_MINGW_TRIPLE}-windres REQUIRED)
set(CMAKE_C_COMPILER ${TORVANE_MINGW_CC})
set(CMAKE_CXX_COMPILER ${TORVANE_MINGW_CXX})
set(CMAKE_RC_COMPILER ${TORVANE_MINGW_RC})

set(CMAKE_FIND_ROOT_PATH /usr/${TORVANE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: libgcc, libstdc++ and winpthread go into the .exe, so it runs on
# a bare Windows (and under Wine) without any MinGW DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
# Binaries that carry an appended image must stay below its 2 MiB offset: release
# builds keep no symbols or debug information in the file.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_EXE_LINKER_FLAGS_MINSIZEREL_INIT "-s")

# Tests (add_test with a target as command) and try_run go through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
