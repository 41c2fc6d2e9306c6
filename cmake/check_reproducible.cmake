# Checks built programs for what would make two builds of one commit differ:
#   cmake -DSOURCE_DIR=/src -DBINARY_DIR=/src/build/x -P check_reproducible.cmake -- PROGRAM...
# Fails when a program holds the checkout's or the build folder's path (which
# -ffile-prefix-map keeps out) or, for a PE file, a link time in its header
# (--no-insert-timestamp keeps it 0). `./run repro` is the full proof, two
# clean clones built and compared; this catches the usual regressions in
# every build.
cmake_minimum_required(VERSION 3.25)

# A little-endian 32-bit number at OFFSET of FILE.
function(read_u32 file offset out)
  file(READ "${file}" bytes OFFSET ${offset} LIMIT 4 HEX)
  string(LENGTH "${bytes}" length)
  if(NOT length EQUAL 8)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${bytes}" 6 2 b3)
  string(SUBSTRING "${bytes}" 4 2 b2)
  string(SUBSTRING "${bytes}" 2 2 b1)
  string(SUBSTRING "${bytes}" 0 2 b0)
  math(EXPR value "0x${b3}${b2}${b1}${b0}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

set(FILES "")
set(in_files OFF)
foreach(i RANGE ${CMAKE_ARGC})
  if(in_files AND DEFINED CMAKE_ARGV${i})
    list(APPEND FILES "${CMAKE_ARGV${i}}")
  elseif("${CMAKE_ARGV${i}}" STREQUAL "--")
    set(in_files ON)
  endif()
endforeach()
if(NOT FILES OR NOT SOURCE_DIR OR NOT BINARY_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=... -DBINARY_DIR=... -P check_reproducible.cmake -- PROGRAM...")
endif()
set(PATHS "${SOURCE_DIR}" "${BINARY_DIR}")

set(failures "")
foreach(file IN LISTS FILES)
  if(NOT EXISTS "${file}")
    list(APPEND failures "${file}: missing")
    continue()
  endif()
  foreach(path IN LISTS PATHS)
    # The printable strings of the file that hold the path, taken literally.
    string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" pattern "${path}")
    file(STRINGS "${file}" found REGEX "${pattern}")
    if(found)
      list(GET found 0 first)
      list(APPEND failures "${file}: holds the build path ${path} (in \"${first}\")")
    endif()
  endforeach()
  file(READ "${file}" magic LIMIT 2 HEX)
  if(magic STREQUAL "4d5a")  # "MZ": the PE header's place is at 0x3c
    read_u32("${file}" 60 pe_offset)
    math(EXPR stamp_offset "${pe_offset} + 8")
    read_u32("${file}" ${stamp_offset} stamp)
    if(NOT stamp STREQUAL "0")
      list(APPEND failures "${file}: PE header's TimeDateStamp is ${stamp}, not 0")
    endif()
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Not reproducible:\n  ${text}")
endif()
list(LENGTH FILES count)
message(STATUS "${count} programs: no build paths, no link times")
