# cmake "-DFILES=Torvane.exe;TorvaneSim.exe" -P check_manifest.cmake
#
# The dialog tools' embedded manifest declares per-monitor DPI awareness (v2,
# with the older dpiAware for Windows before 10) and Windows 7, 8, 8.1 and
# 10/11 as supported systems. Wine honours neither, so only the file can
# show them.
cmake_minimum_required(VERSION 3.25)

set(required
  "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2</dpiAwareness>"
  "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true</dpiAware>"
  "<supportedOS Id=\"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}\"/>"
  "<supportedOS Id=\"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\"/>"
  "<supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>"
  "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>")
set(names "Windows 10 per-monitor v2" "dpiAware" "Windows 7" "Windows 8" "Windows 8.1" "Windows 10 and 11")

set(failures 0)
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  file(STRINGS "${file}" manifest REGEX "dpiAware|supportedOS")
  string(JOIN "\n" manifest ${manifest})
  foreach(line name_of IN ZIP_LISTS required names)
    string(FIND "${manifest}" "${line}" at)
    if(at EQUAL -1)
      message(STATUS "FAIL ${name}: the manifest lacks ${name_of}: ${line}")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} manifest entr(ies) missing")
endif()
message(STATUS "manifests of ${FILES}: DPI awareness and supported systems declared")
