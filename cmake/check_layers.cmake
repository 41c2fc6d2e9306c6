# Checks the direction of every #include "folder/..." in the sources:
#
#   cmake -DSOURCE_DIR=<repository root> -P cmake/check_layers.cmake
#
# Each top folder is a layer and may include only the layers below it; the
# build links the same way, but an include across a forbidden direction
# still compiles (every library exports the repository root), so it is
# caught here. Prints every forbidden include with its file and fails.
# tests/ and bench/ may include anything; nothing may include them.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers: set SOURCE_DIR to the repository root")
endif()

# What each layer may include besides itself.
set(allowed_app worker framework midi protocol image base)
set(allowed_cli midi protocol image base)
set(allowed_tools midi protocol image base)
set(allowed_worker framework protocol image base)
set(allowed_midi protocol base)
set(allowed_protocol base)
set(allowed_image base)
set(allowed_framework base)
set(allowed_base)
# Single headers a layer may include from a layer it may not include as a
# whole: the image takes the protocol's block constants, nothing else of it;
# the terminal and the tools drive the upgrade runner, and never see the
# dialog's worker or its window messages.
set(allowed_files_image protocol/message_formats.h)
set(allowed_files_cli worker/upgrade_runner.h worker/firmware_loading.h)
set(allowed_files_tools worker/upgrade_runner.h worker/firmware_loading.h)

set(layers app cli tools worker midi protocol image framework base)
set(not_includable tests bench)

set(forbidden 0)
set(files_read 0)
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR}
       ${SOURCE_DIR}/${layer}/*.h ${SOURCE_DIR}/${layer}/*.hpp ${SOURCE_DIR}/${layer}/*.c
       ${SOURCE_DIR}/${layer}/*.cpp ${SOURCE_DIR}/${layer}/*.rc ${SOURCE_DIR}/${layer}/*.in)
  foreach(source IN LISTS sources)
    math(EXPR files_read "${files_read} + 1")
    file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" included "${line}")
      string(REGEX REPLACE "/.*$" "" folder "${included}")
      if(folder STREQUAL layer)
        continue()
      endif()
      if(NOT folder IN_LIST layers AND NOT folder IN_LIST not_includable)
        continue()  # a system or third-party header with a folder: <CLI/CLI.hpp> written in quotes
      endif()
      if(folder IN_LIST allowed_${layer} OR included IN_LIST allowed_files_${layer})
        continue()
      endif()
      set(may "${allowed_${layer}}")
      if(may STREQUAL "")
        set(may "nothing")
      endif()
      string(REPLACE ";" ", " may "${may}")
      message(STDERR "forbidden include: ${source} includes \"${included}\" (${layer}/ may include ${layer}/ and ${may})")
      math(EXPR forbidden "${forbidden} + 1")
    endforeach()
  endforeach()
endforeach()

if(forbidden GREATER 0)
  message(FATAL_ERROR "${forbidden} forbidden include(s) in ${files_read} files")
endif()
message(STATUS "layers: ${files_read} files, no include across a forbidden direction")
