# What `cmake --install` puts in PREFIX on Linux, in one place: the programs, the man pages and
# the shell completion; for the desktop the menu entry, the archive file types, the AppStream
# metadata, the application icon in the freedesktop icon theme (PNGs drawn from app_icon.svg by
# the app_icon target, and the SVG itself); and the copyright and change log that a Debian
# package carries. (The window installs its theme and icon beside its own target.)

# On the PATH: velkor and the window, whose names are the product's. The engines' own driver
# programs, which scripts and the tests drive, keep their generic names out of it.
set(VELKOR_LIBEXEC_DIR ${CMAKE_INSTALL_LIBEXECDIR}/velkor-compression)
install(TARGETS velkor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS compression encryption splitmerge RUNTIME DESTINATION ${VELKOR_LIBEXEC_DIR})

set(velkor_linux ${PROJECT_SOURCE_DIR}/resources/linux)
install(FILES ${velkor_linux}/velkor.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME velkor)

# Debian wants man pages and the change log compressed without a time stamp (gzip -n).
set(velkor_packaging ${CMAKE_BINARY_DIR}/packaging)
set(velkor_pages velkor)
if(VELKOR_BUILD_UI)
  list(APPEND velkor_pages velkor-compression)
endif()
foreach(page IN LISTS velkor_pages)
  add_custom_command(OUTPUT ${velkor_packaging}/${page}.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${velkor_packaging}
    COMMAND gzip -9nc ${velkor_linux}/${page}.1 > ${velkor_packaging}/${page}.1.gz
    DEPENDS ${velkor_linux}/${page}.1
    COMMENT "Compressing the man page ${page}(1)")
  list(APPEND velkor_page_files ${velkor_packaging}/${page}.1.gz)
endforeach()
add_custom_target(velkor_man_pages ALL DEPENDS ${velkor_page_files})
install(FILES ${velkor_page_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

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
install(FILES ${PROJECT_SOURCE_DIR}/resources/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME velkor-compression)

if(NOT VELKOR_BUILD_UI)
  return()
endif()

set(velkor_linux ${PROJECT_SOURCE_DIR}/resources/linux)
install(FILES ${velkor_linux}/org.velkor.compression.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${velkor_linux}/org.velkor.compression.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${velkor_linux}/velkor-compression.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages)
# The file managers' menus: "Compress with Velkor Compression…" on files and folders, "Extract
# here" and "Extract to NAME/" on archives, all through the window's command-line verbs.
install(FILES ${velkor_linux}/velkor-compression-dolphin.desktop
              ${velkor_linux}/velkor-compression-dolphin-extract.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kio/servicemenus)
install(FILES ${velkor_linux}/velkor-compress.nemo_action ${velkor_linux}/velkor-extract-here.nemo_action
              ${velkor_linux}/velkor-extract-to-folder.nemo_action
        DESTINATION ${CMAKE_INSTALL_DATADIR}/nemo/actions)
install(FILES ${velkor_linux}/velkor-compress.caja.desktop ${velkor_linux}/velkor-extract-here.caja.desktop
              ${velkor_linux}/velkor-extract-to-folder.caja.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/file-manager/actions)

set(velkor_hicolor ${PROJECT_SOURCE_DIR}/resources/icons/hicolor)
foreach(size 16 22 24 32 48 64 128 256)
  install(FILES ${velkor_hicolor}/${size}x${size}/apps/velkor-compression.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/app_icon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME velkor-compression.svg)

