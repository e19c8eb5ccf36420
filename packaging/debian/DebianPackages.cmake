# Debian packages, one per install component, made by `cpack -G DEB` (see
# scripts/package, which configures for prefix /usr):
#
#   runtime      libzqcapture3       the shared library
#   development  libzqcapture-dev    headers, unversioned link, pkg-config file, CMake package
#   tools        zqcapture-tools     zqcapture-ctl, its manual page and bash completion
#   preview      zqcapture-preview   the preview program, desktop entry, icon, manual page
#
# Run-time dependencies come from dpkg-shlibdeps. Each package's copyright and
# changelog are installed only by a component install (CPack's), so a plain
# `cmake --install` puts nothing under share/doc.
set(ZQ_DEBIAN ${CMAKE_CURRENT_LIST_DIR})

# The changelog's top entry names the version and the maintainer: a release
# without its entry fails here rather than in the archive.
file(STRINGS ${ZQ_DEBIAN}/changelog zq_changelog_head LIMIT_COUNT 1)
if(NOT zq_changelog_head MATCHES "^zqcapture \\(([^)]+)\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the first line is not a changelog entry")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/debian/changelog: the top entry is ${CMAKE_MATCH_1}, "
    "the project is ${PROJECT_VERSION}: add an entry for this version")
endif()
file(STRINGS ${ZQ_DEBIAN}/changelog zq_changelog_signer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT zq_changelog_signer MATCHES "^ -- ([^<]+ <[^>]+>)  ")
  message(FATAL_ERROR "packaging/debian/changelog: the top entry has no ' -- Name <address>  date' line")
endif()
set(ZQ_DEBIAN_MAINTAINER "${CMAKE_MATCH_1}")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZQ_DEBIAN}/changelog)

set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzqcapture${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzqcapture-dev)
if(TARGET zqcapture-ctl)
  list(APPEND CPACK_COMPONENTS_ALL tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zqcapture-tools)
endif()
if(TARGET zqcapture-preview)
  list(APPEND CPACK_COMPONENTS_ALL preview)
  set(CPACK_DEBIAN_PREVIEW_PACKAGE_NAME zqcapture-preview)
endif()

# copyright and changelog of each package; zqcapture-ctl carries code of the
# header-only libraries it is built with, so its file names them too.
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(copyright ${CMAKE_CURRENT_BINARY_DIR}/debian/${package}/copyright)
  file(READ ${ZQ_DEBIAN}/copyright text)
  if(EXISTS ${ZQ_DEBIAN}/copyright.${package})
    file(READ ${ZQ_DEBIAN}/copyright.${package} extra)
    string(APPEND text "${extra}")
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZQ_DEBIAN}/copyright.${package})
  endif()
  file(WRITE ${copyright}.new "${text}")
  configure_file(${copyright}.new ${copyright} COPYONLY)
  install(FILES ${copyright} ${ZQ_DEBIAN}/changelog
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZQ_DEBIAN}/copyright)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME zqcapture)
set(CPACK_PACKAGE_VENDOR "ZQCapture developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The files go where the build put its paths (zqcapture.pc, the multiarch libdir).
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE zqcapture)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZQ_DEBIAN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# dpkg-shlibdeps must find libZQCapture.so.3 for the programs; their
# dependency on it is the exact version, from the component dependencies.
get_target_property(zq_library_dir ZQCapture BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${zq_library_dir})
# Strip and compress as Debian does; drop CPack's ldconfig maintainer
# scripts (the library's package uses the ldconfig trigger).
set(CPACK_ZQ_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${ZQ_DEBIAN}/FinishStaging.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${ZQ_DEBIAN}/DropLdconfigScripts.cmake)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file for every package with a shared library: only this one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${ZQ_DEBIAN}/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"library for PCIe and USB video capture devices
ZQCapture finds the channels of PCIe capture cards (through their kernel
driver) and of USB capture devices (through USB HID reports) and drives
them through one flat C interface: inputs, EDID, signal status, HDMI
InfoFrames, colour settings, LED, firmware storage and volume. It captures
a channel's picture and sound from the host's V4L2 and PulseAudio devices.
A simulated set of devices stands in for the hardware.

This package contains the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
# zqcapture.pc names libusb-1.0 and libpulse (Requires.private), which
# pkg-config reads even for a shared link.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libusb-1.0-0-dev, libpulse-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"library for PCIe and USB video capture devices (development files)
ZQCapture finds the channels of PCIe capture cards and USB capture devices
and drives them through one flat C interface, with video and audio capture
on the host's V4L2 and PulseAudio devices.

This package contains the headers, the pkg-config file (zqcapture) and the
CMake package (ZQCapture).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION video)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
"command-line control of PCIe and USB video capture devices
zqcapture-ctl lists the capture channels and shows and changes what they
offer: signal status, inputs, EDID (read, checked write, decode), HDMI
InfoFrames, volume, LED, options and picture settings. It records a
channel to YUV4MPEG2 and WAV files. Every query prints text or JSON.")

set(CPACK_DEBIAN_PREVIEW_PACKAGE_SECTION video)
set(CPACK_COMPONENT_PREVIEW_DEPENDS runtime)
set(CPACK_DEBIAN_PREVIEW_DESCRIPTION
"preview window for PCIe and USB video capture devices
zqcapture-preview shows the live picture of a capture channel and plays
its sound on the default output, with a Device menu, an Audio menu and a
status line with the signal size, pixel format and measured frame rate.")

include(CPack)
