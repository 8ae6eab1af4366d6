# What a Windows program linked with Qt needs beside it: Qt's DLLs, the plugins in folders
# named for their kind (where Qt looks first), and the MinGW C++ runtime that Qt's DLLs and
# the program share. The installer carries them (package-windows.cmake); in the build folder
# velkor_qt_runtime puts them, with Qt's test library, beside the window and the test programs.
set(VELKOR_QT_MODULES Core Gui Widgets Network)
# target:folder; the offscreen platform is for the tests only.
set(VELKOR_QT_PLUGINS QWindowsIntegrationPlugin:platforms QWindowsVistaStylePlugin:styles
    QICOPlugin:imageformats QGifPlugin:imageformats QJpegPlugin:imageformats)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                OUTPUT_VARIABLE velkor_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_seh-1.dll
                OUTPUT_VARIABLE velkor_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
find_file(velkor_winpthread libwinpthread-1.dll
          PATHS /usr/${VELKOR_MINGW_TRIPLE}/lib /usr/${VELKOR_MINGW_TRIPLE}/bin NO_DEFAULT_PATH)
set(VELKOR_RUNTIME_DLLS ${velkor_libstdcxx} ${velkor_libgcc} ${velkor_winpthread})

# Copies the DLLs and plugins into each of the given folders whenever they changed.
function(velkor_deploy_qt_runtime name)
  set(commands)
  foreach(dir IN LISTS ARGN)
    set(dlls ${VELKOR_RUNTIME_DLLS})
    foreach(module IN LISTS VELKOR_QT_MODULES ITEMS Test)
      list(APPEND dlls $<TARGET_FILE:Qt6::${module}>)
    endforeach()
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
         COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dlls} ${dir})
    foreach(plugin IN LISTS VELKOR_QT_PLUGINS ITEMS QOffscreenIntegrationPlugin:platforms)
      string(REPLACE ":" ";" parts ${plugin})
      list(GET parts 0 target)
      list(GET parts 1 folder)
      if(TARGET Qt6::${target})
        list(APPEND commands COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/${folder}
             COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:Qt6::${target}> ${dir}/${folder})
      endif()
    endforeach()
  endforeach()
  add_custom_target(${name} ALL ${commands} VERBATIM)
endfunction()
