# The Windows installer (scripts/package-windows): `cpack -G NSIS` in a Windows build folder
# writes a 64-bit NSIS installer of what `cmake --install` puts under PREFIX: the programs in
# bin (velkor, the window) with the window's Qt DLLs, plugins and the MinGW runtime DLLs beside
# them, the driver programs in tools, and the window's theme and icon in
# share/velkor-compression, where the window finds them from its own folder.
install(TARGETS velkor RUNTIME DESTINATION bin)
# The engines' own driver programs, which scripts drive, beside bin and out of the PATH that
# the installer extends.
install(TARGETS compression encryption splitmerge RUNTIME DESTINATION tools)

if(VELKOR_BUILD_UI)
  # Qt's DLLs, and the C++ runtime they and the window share (windows-runtime.cmake).
  foreach(module IN LISTS VELKOR_QT_MODULES)
    install(FILES $<TARGET_FILE:Qt6::${module}> DESTINATION bin)
  endforeach()
  foreach(plugin IN LISTS VELKOR_QT_PLUGINS)
    string(REPLACE ":" ";" parts ${plugin})
    list(GET parts 0 target)
    list(GET parts 1 folder)
    if(TARGET Qt6::${target})
      install(FILES $<TARGET_FILE:Qt6::${target}> DESTINATION bin/${folder})
    endif()
  endforeach()
  install(FILES ${VELKOR_RUNTIME_DLLS} DESTINATION bin)
  # Debian's MinGW runtime and the Qt build carry debug sections: the installed copies go
  # without them (a third of their size).
  install(CODE "
    file(GLOB_RECURSE velkor_dlls \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/*.dll\")
    foreach(dll IN LISTS velkor_dlls)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug \"\${dll}\")
    endforeach()")
endif()

set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_NAME "Velkor Compression")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Velkor Compression")
set(CPACK_PACKAGE_VENDOR "The Velkor Compression developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file compressor with Zstandard, ZIP, encryption and splitting")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Velkor Compression")
set(CPACK_PACKAGE_FILE_NAME "VelkorCompression-${PROJECT_VERSION}-win64")
set(CPACK_STRIP_FILES ON)
set(CPACK_NSIS_DISPLAY_NAME "Velkor Compression")
set(CPACK_NSIS_PACKAGE_NAME "Velkor Compression")
set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/resources/icons/app_icon.ico)
set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/resources/icons/app_icon.ico)
# A 64-bit installer into the 64-bit program folder (without the target makensis writes a
# 32-bit one).
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_MODIFY_PATH ON)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
if(VELKOR_BUILD_UI)
  set(CPACK_PACKAGE_EXECUTABLES "velkor-compression;Velkor Compression")
  set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\\\velkor-compression.exe")
  # The box of the installer's options page makes this shortcut; the last page offers to start
  # the window ("Run Velkor Compression").
  set(CPACK_CREATE_DESKTOP_LINKS velkor-compression)
  set(CPACK_NSIS_MUI_FINISHPAGE_RUN velkor-compression.exe)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/windows-shell.cmake)
include(CPack)
