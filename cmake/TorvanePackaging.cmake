# Install rules and the Debian package of the Linux tools (CPack):
# torvane, torvane-pack and torvane-devsim with their man pages, the README,
# the licence, the notices and a machine-readable copyright file.
# `./run release` builds the programs and the man pages, then runs cpack.
#
# The Windows tools ship as a zip that `./run release` lays out itself.
include_guard(GLOBAL)
if(WIN32)
  return()
endif()

include(GNUInstallDirs)

set(TORVANE_PACKAGE_CONTACT "The Torvane authors <torvane@example.org>"
    CACHE STRING "Maintainer of the Debian package: a name and an e-mail address")
# Man pages need help2man and the programs built; a release turns them on.
option(TORVANE_MAN_PAGES "Make man pages from the programs' --help (needs help2man)" OFF)
# `install` and cpack need only what the package holds, not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(TORVANE_PACKAGE_PROGRAMS torvane torvane-pack)
if(TARGET torvane-devsim)
  list(APPEND TORVANE_PACKAGE_PROGRAMS torvane-devsim)
endif()
foreach(program IN LISTS TORVANE_PACKAGE_PROGRAMS)
  if(NOT TARGET ${program})
    return()  # a build that makes only some programs (the fuzzing one) packages nothing
  endif()
endforeach()

set(TORVANE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/torvane)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS ${TORVANE_PACKAGE_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT torvane)
install(FILES README.md LICENSE NOTICE packaging/debian/copyright
        DESTINATION ${TORVANE_DOC_DIR} COMPONENT torvane)

# The date of the release: SOURCE_DATE_EPOCH when set, or else the last
# commit's, so that the package's dated files do not change from one build
# of the same commit to the next.
set(TORVANE_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(TORVANE_SOURCE_DATE_EPOCH STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE TORVANE_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
  endif()
endif()
if(NOT TORVANE_SOURCE_DATE_EPOCH STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${TORVANE_SOURCE_DATE_EPOCH}")  # string(TIMESTAMP) reads it
endif()
string(TIMESTAMP TORVANE_RELEASE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

# The Debian changelog, gzipped without a name or time in its header. A
# version without a Debian revision: we are upstream and packager both.
set(TORVANE_DEB_VERSION ${PROJECT_VERSION})
set(TORVANE_PACKAGE_DIR ${PROJECT_BINARY_DIR}/package)
configure_file(packaging/debian/changelog.in ${TORVANE_PACKAGE_DIR}/changelog @ONLY)
find_program(TORVANE_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${TORVANE_PACKAGE_DIR}/changelog.gz
  COMMAND ${TORVANE_GZIP} -9nc ${TORVANE_PACKAGE_DIR}/changelog > ${TORVANE_PACKAGE_DIR}/changelog.gz
  DEPENDS ${TORVANE_PACKAGE_DIR}/changelog
  COMMENT "Compressing the Debian changelog")
set(package_files ${TORVANE_PACKAGE_DIR}/changelog.gz)

if(TORVANE_MAN_PAGES)
  find_program(TORVANE_HELP2MAN help2man REQUIRED)
  set(TORVANE_MAN_NAME_torvane "write new firmware into a MIDI device")
  set(TORVANE_MAN_NAME_torvane-pack "append a firmware image to a Torvane tool and inspect packed tools")
  set(TORVANE_MAN_NAME_torvane-devsim "a simulated firmware-upgradable MIDI device on real MIDI ports")
  foreach(program IN LISTS TORVANE_PACKAGE_PROGRAMS)
    set(page ${TORVANE_PACKAGE_DIR}/man/${program}.1)
    add_custom_command(
      OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${TORVANE_PACKAGE_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${TORVANE_SOURCE_DATE_EPOCH}
              ${TORVANE_HELP2MAN} --no-info --no-discard-stderr
              "--name=${TORVANE_MAN_NAME_${program}}" --version-string=${PROJECT_VERSION}
              --output=${page} $<TARGET_FILE:${program}>
      COMMAND ${TORVANE_GZIP} -9nf ${page}
      DEPENDS ${program}
      COMMENT "Writing the man page of ${program}"
      VERBATIM)
    list(APPEND package_files ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT torvane)
  endforeach()
endif()
add_custom_target(torvane_package_files ALL DEPENDS ${package_files})
install(FILES ${TORVANE_PACKAGE_DIR}/changelog.gz DESTINATION ${TORVANE_DOC_DIR} COMPONENT torvane)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME torvane)
set(CPACK_PACKAGE_VENDOR "The Torvane authors")
set(CPACK_PACKAGE_CONTACT "${TORVANE_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware upgrader for MIDI devices")
# Lines of at most 80 characters, as Debian's description wants them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Torvane writes new firmware into a MIDI device: it finds the device on the"
  "ALSA sequencer or on JACK, switches it to its loader and sends the firmware"
  "as SysEx messages, block by block, showing how far it has come."
  ""
  "This package holds the terminal tool torvane, the packer torvane-pack that"
  "appends a firmware image to a tool, and torvane-devsim, a simulated device"
  "on real MIDI ports for trying it all without hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};Torvane;torvane;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
