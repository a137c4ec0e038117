# The Debian package of the venue system (./ktv package): the programs under /usr/bin, a desktop
# entry for each window program with the system's icon, the launcher that starts a window
# program in the venue folder, and the README. Each program installs its own executable from its
# own CMakeLists; a program whose target is not part of this tree is simply not packaged.
include(GNUInstallDirs)

# Window programs: one desktop entry each, for those that are built.
set(KTV_WINDOW_PROGRAMS stage librarian initials song_queue netconfig)
foreach(program ${KTV_WINDOW_PROGRAMS})
  if(TARGET ${program})
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/desktop/ktv-${program}.desktop
      DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  endif()
endforeach()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/ktv.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/ktv-start DESTINATION lib/ktv)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/copyright
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ktv)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ktv)
set(CPACK_PACKAGE_VERSION ${KTV_VERSION})
set(CPACK_PACKAGE_VENDOR "KTV venue system")
set(CPACK_PACKAGE_CONTACT "KTV venue system maintainers <ktv@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "karaoke venue system: room screen, song library and tools")
set(CPACK_PACKAGE_DESCRIPTION
  "The room's karaoke screen (stage), the song library manager (librarian), the initials fill tool, the request queue viewer, the venue settings program and the venue tool.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries the programs link come from dpkg-shlibdeps; what they load at run time is listed:
# GStreamer's decoders and sinks, Qt's platform plugins, the CJK face the windows use, and the
# PostgreSQL client library a venue on a server needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libpq5, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-plugins-ugly, gstreamer1.0-libav, qt6-qpa-plugins, fonts-wqy-zenhei")
# venue demo makes its clips with ffmpeg.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg")
set(CPACK_STRIP_FILES ON)
include(CPack)

# The package is also made by every build, into build/package/, whenever a program or a packaged
# file changes: the package test installs that one into a scratch root.
set(KTV_PACKAGED_TARGETS)
foreach(program stage librarian initials song_queue netconfig venue)
  if(TARGET ${program})
    list(APPEND KTV_PACKAGED_TARGETS ${program})
  endif()
endforeach()
set(KTV_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
add_custom_command(
  OUTPUT ${KTV_PACKAGE_DIR}/stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KTV_PACKAGE_DIR}
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
          -B ${KTV_PACKAGE_DIR}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KTV_PACKAGE_DIR}/_CPack_Packages
  COMMAND ${CMAKE_COMMAND} -E touch ${KTV_PACKAGE_DIR}/stamp
  DEPENDS ${KTV_PACKAGED_TARGETS}
          ${CMAKE_CURRENT_LIST_DIR}/packaging.cmake ${CMAKE_CURRENT_LIST_DIR}/ktv.svg
          ${CMAKE_CURRENT_LIST_DIR}/ktv-start ${CMAKE_CURRENT_LIST_DIR}/copyright
          ${PROJECT_SOURCE_DIR}/README.md
          ${CMAKE_CURRENT_LIST_DIR}/desktop/ktv-stage.desktop
          ${CMAKE_CURRENT_LIST_DIR}/desktop/ktv-librarian.desktop
          ${CMAKE_CURRENT_LIST_DIR}/desktop/ktv-initials.desktop
          ${CMAKE_CURRENT_LIST_DIR}/desktop/ktv-song_queue.desktop
          ${CMAKE_CURRENT_LIST_DIR}/desktop/ktv-netconfig.desktop
  COMMENT "Making the Debian package in ${KTV_PACKAGE_DIR}"
  VERBATIM)
add_custom_target(ktv_package ALL DEPENDS ${KTV_PACKAGE_DIR}/stamp)
