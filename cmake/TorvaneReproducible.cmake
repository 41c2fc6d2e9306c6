# Reproducible builds: the same source gives the same bytes wherever it is
# checked out and whenever it is built. `./run repro` proves it for the
# programs a release ships.
#
# - Paths: file names that reach a binary (__FILE__, debug information) are
#   written relative to the checkout, "./base/file_io.cpp", not where the
#   checkout happens to be. The build folder is mapped too when it lies
#   outside the source tree. GCC tries the last of these options first.
# - Time: a PE linker writes the link time into the file header unless told
#   not to; ELF files carry none (their build id is a hash of the contents).
#   Dated outputs made along the build (man pages, the package's changelog)
#   take SOURCE_DATE_EPOCH, which ./run sets to the last commit's date.
include_guard(GLOBAL)

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # C and C++ only: the resource compiler takes no such option.
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.>")
  cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${PROJECT_BINARY_DIR}" NORMALIZE binary_dir_inside)
  if(NOT binary_dir_inside)
    add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_BINARY_DIR}=./build>")
  endif()
endif()

if(MINGW)
  add_link_options(-Wl,--no-insert-timestamp)
endif()

# Whether the programs of this build can be judged for build paths. A
# sanitizer's records of global variables name each one's file as the
# compiler was given it, an absolute path that no prefix map rewrites (only
# ccache's base folder, under ./run, makes it relative). The sanitizer
# builds ship nothing; the release builds (linux-release, windows) are what
# ships, and the debug build maps its debug information the same way.
if(CMAKE_C_FLAGS MATCHES "-fsanitize" OR CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  set(TORVANE_BUILD_PATH_FREE OFF)
else()
  set(TORVANE_BUILD_PATH_FREE ON)
endif()
