# What `cmake --install` adds beside the programs for the desktop: the menu entry, the archive
# file types, the AppStream metadata, the application icon in the freedesktop icon theme
# (PNGs drawn from app_icon.svg by the app_icon target, and the SVG itself), and the copyright
# and change log that a Debian package carries.
set(velkor_linux ${PROJECT_SOURCE_DIR}/resources/linux)
install(FILES ${velkor_linux}/org.velkor.compression.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${velkor_linux}/org.velkor.compression.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${velkor_linux}/velkor-compression.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages)

set(velkor_hicolor ${PROJECT_SOURCE_DIR}/resources/icons/hicolor)
foreach(size 16 22 24 32 48 64 128 256)
  install(FILES ${velkor_hicolor}/${size}x${size}/apps/velkor-compression.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/app_icon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME velkor-compression.svg)

# Debian wants the change log compressed without a time stamp (gzip -n).
set(velkor_doc ${CMAKE_INSTALL_DATADIR}/doc/velkor-compression)
set(velkor_changelog ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_command(OUTPUT ${velkor_changelog}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/resources/debian/changelog
          ${velkor_changelog}
  COMMAND gzip -9nf ${velkor_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/resources/debian/changelog
  COMMENT "Compressing the change log")
add_custom_target(velkor_changelog ALL DEPENDS ${velkor_changelog}.gz)
install(FILES ${PROJECT_SOURCE_DIR}/resources/debian/copyright ${velkor_changelog}.gz
        DESTINATION ${velkor_doc})
