# Checks the direction of every #include "folder/..." in the sources:
#
#   cmake -DSOURCE_DIR=<repository root> -P cmake/check_layers.cmake
#
# Each folder below is a layer and may include only the layers it names;
# the build links the same way, but an include across a forbidden direction
# still compiles (every library exports the repository root), so it is
# caught here. Prints every forbidden include with its file and fails.
#
# A file belongs to the longest layer its path starts with; an allowed entry
# "core" stands for every layer under core/. tests/, bench/ and testing/ may
# include anything; no product layer may include them. No product file
# outside apps/dialog/ names a window message (WM_...).
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers: set SOURCE_DIR to the repository root")
endif()
# A relative SOURCE_DIR (-DSOURCE_DIR=.) would make every glob below come back empty.
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

# The core: no platform, no front end, no thread or window of its own.
set(allowed_base)
set(allowed_core/wire base)
set(allowed_core/link core/wire base)
set(allowed_core/image core/wire base)
set(allowed_core/upgrade core/link core/image core/wire base)
# The platform: the real clock and the MIDI systems, over the core's seams.
set(allowed_platform/clock core base)
set(allowed_platform/ports platform/clock core base)
set(allowed_platform/winmm platform/clock core base)
# Keeping the system awake, the tool's own signature: Windows' side of a run.
set(allowed_platform/windows core base)
set(allowed_platform/jack platform/ports platform/clock core base)
set(allowed_platform/alsa_coremidi platform/jack platform/ports platform/clock core base)
set(allowed_platform/web platform/ports core base)
# The simulated MIDI services and device: the core and the port layer.
set(allowed_sim platform/ports platform/clock core base)
# The programs. Only the dialog, its framework and its worker know windows.
set(allowed_apps/dialog/framework base)
set(allowed_apps/dialog/worker apps/dialog/framework platform/windows core base)
set(allowed_apps/dialog apps/dialog/worker apps/dialog/framework platform sim core base)
set(allowed_apps/terminal platform sim core base)
set(allowed_apps/pack core base)
set(allowed_apps/devsim platform sim core base)
set(allowed_apps/web platform core base)

set(product_layers
    base core/wire core/link core/image core/upgrade
    platform/clock platform/ports platform/winmm platform/windows platform/jack platform/alsa_coremidi platform/web
    sim
    apps/dialog/framework apps/dialog/worker apps/dialog apps/terminal apps/pack apps/devsim apps/web)
set(test_layers testing tests bench)

# The longest layer of `layers` that `path` lies in, or "" for none.
function(layer_of path layers out)
  set(best "")
  foreach(layer IN LISTS layers)
    string(LENGTH "${layer}" length)
    string(FIND "${path}/" "${layer}/" at)
    if(at EQUAL 0)
      string(LENGTH "${best}" best_length)
      if(length GREATER best_length)
        set(best "${layer}")
      endif()
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

set(all_layers ${product_layers} ${test_layers})
set(forbidden 0)
set(files_read 0)
foreach(top IN ITEMS base core platform sim apps)
  file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR}
       ${SOURCE_DIR}/${top}/*.h ${SOURCE_DIR}/${top}/*.hpp ${SOURCE_DIR}/${top}/*.c
       ${SOURCE_DIR}/${top}/*.cpp ${SOURCE_DIR}/${top}/*.rc ${SOURCE_DIR}/${top}/*.in)
  foreach(source IN LISTS sources)
    layer_of("${source}" "${product_layers}" layer)
    if(layer STREQUAL "")
      message(STDERR "check_layers: ${source} lies in no layer; add its folder to the list")
      math(EXPR forbidden "${forbidden} + 1")
      continue()
    endif()
    math(EXPR files_read "${files_read} + 1")
    # Window messages are the dialog's own: the core reports through run
    # events, and no other program knows a WM_ number.
    string(FIND "${layer}/" "apps/dialog/" in_dialog)
    if(NOT in_dialog EQUAL 0)
      file(STRINGS ${SOURCE_DIR}/${source} window_messages REGEX "(^|[^A-Za-z0-9_])WM_[A-Z]")
      foreach(line IN LISTS window_messages)
        string(STRIP "${line}" line)
        message(STDERR "window message outside the dialog: ${source}: ${line}")
        math(EXPR forbidden "${forbidden} + 1")
      endforeach()
    endif()
    file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" included "${line}")
      layer_of("${included}" "${all_layers}" target)
      if(target STREQUAL "" OR target STREQUAL layer)
        continue()  # ours alone, or a system header with a folder written in quotes
      endif()
      set(ok FALSE)
      foreach(allowed IN LISTS allowed_${layer})
        layer_of("${target}" "${allowed}" match)
        if(NOT match STREQUAL "")
          set(ok TRUE)
        endif()
      endforeach()
      if(ok)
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
