# What makes the Windows programs and their installer look finished: a version resource and an
# application manifest in every program (per-monitor DPI awareness, long paths, the UTF-8 code
# page for the C runtime's narrow calls), the licence and third-party notices on the
# installer's licence page and beside the programs, and the Explorer integration the installer
# writes and the uninstaller removes (file types, "Open with", the context-menu verbs).

# --- Version resource and manifest ------------------------------------------------------------
string(REPLACE "." ";" velkor_version_parts "${PROJECT_VERSION}")
list(APPEND velkor_version_parts 0 0 0 0)
list(SUBLIST velkor_version_parts 0 4 velkor_version_parts)
string(REPLACE ";" "," VELKOR_VERSION_COMMAS "${velkor_version_parts}")
string(REPLACE ";" "." VELKOR_VERSION_4 "${velkor_version_parts}")

function(velkor_windows_program target description)
  if(NOT TARGET ${target})
    return()
  endif()
  set(VELKOR_PROGRAM ${target})
  set(VELKOR_DESCRIPTION "${description}")
  set(dir ${CMAKE_BINARY_DIR}/windows-resources)
  set(VELKOR_MANIFEST ${dir}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/resources/windows/program.manifest.in ${VELKOR_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/resources/windows/program.rc.in ${dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
endfunction()

velkor_windows_program(velkor-compression "Velkor Compression")
velkor_windows_program(velkor "Velkor Compression console program")
velkor_windows_program(compression "Velkor Compression: compress and restore")
velkor_windows_program(encryption "Velkor Compression: encrypt and decrypt")
velkor_windows_program(splitmerge "Velkor Compression: split and join")

# --- Licence and notices -------------------------------------------------------------------------
set(velkor_licence_page ${CMAKE_BINARY_DIR}/windows-resources/LICENSE.txt)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE velkor_licence)
file(READ ${PROJECT_SOURCE_DIR}/resources/windows/THIRD-PARTY-NOTICES.txt velkor_notices)
file(WRITE ${velkor_licence_page}
     "Velkor Compression is licensed under the Apache License, Version 2.0 (below). It includes\n"
     "software of others under their own licences, listed after it.\n\n"
     "${velkor_licence}\n\n${velkor_notices}")
set(CPACK_RESOURCE_FILE_LICENSE ${velkor_licence_page})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/resources/windows/THIRD-PARTY-NOTICES.txt
        DESTINATION .)

# --- Explorer integration (per machine) ----------------------------------------------------------
# The program's own archives open with it; the archive kinds of other programs only offer it
# under "Open with" (their own program keeps them). Explorer tells a type by the last ending
# alone, so ".tq.zip" is a ".zip" to it. The verbs: "Compress with Velkor Compression" on every
# file and folder (several selected files reach the open window one by one through its
# hand-over), "Extract here" and "Extract to folder" on every archive kind the engine reads.
set(velkor_progid "VelkorCompression.Archive")
set(velkor_own_types .tqh .tqm .tq)
set(velkor_foreign_types .zip .7z .tar .tgz .gz .xz .bz2 .zst .rar .iso .cpio)
set(exe "$INSTDIR\\\\bin\\\\velkor-compression.exe")
set(classes "Software\\\\Classes")
set(q "\\\"")  # a double quote, inside an NSIS string in backquotes

set(install_commands "")
set(uninstall_commands "")
function(nsis_add var line)
  set(${var} "${${var}}  ${line}\n" PARENT_SCOPE)
endfunction()

nsis_add(install_commands "WriteRegStr SHCTX '${classes}\\\\${velkor_progid}' '' 'Velkor Compression archive'")
nsis_add(install_commands "WriteRegStr SHCTX '${classes}\\\\${velkor_progid}\\\\DefaultIcon' '' '${exe},0'")
nsis_add(install_commands "WriteRegStr SHCTX '${classes}\\\\${velkor_progid}\\\\shell\\\\open\\\\command' '' `${q}${exe}${q} ${q}%1${q}`")
foreach(type IN LISTS velkor_own_types velkor_foreign_types)
  set(key "${classes}\\\\${type}")
  list(FIND velkor_own_types ${type} own)
  if(NOT own EQUAL -1)
    nsis_add(install_commands "WriteRegStr SHCTX '${key}' '' '${velkor_progid}'")
  endif()
  nsis_add(install_commands "WriteRegStr SHCTX '${key}\\\\OpenWithProgids' '${velkor_progid}' ''")
  set(verbs "${classes}\\\\SystemFileAssociations\\\\${type}\\\\shell")
  nsis_add(install_commands "WriteRegStr SHCTX '${verbs}\\\\VelkorCompression.ExtractHere' '' 'Extract here'")
  nsis_add(install_commands "WriteRegStr SHCTX '${verbs}\\\\VelkorCompression.ExtractHere' 'Icon' '${exe},0'")
  nsis_add(install_commands "WriteRegStr SHCTX '${verbs}\\\\VelkorCompression.ExtractHere\\\\command' '' `${q}${exe}${q} --extract-here ${q}%1${q}`")
  nsis_add(install_commands "WriteRegStr SHCTX '${verbs}\\\\VelkorCompression.ExtractToFolder' '' 'Extract to folder'")
  nsis_add(install_commands "WriteRegStr SHCTX '${verbs}\\\\VelkorCompression.ExtractToFolder' 'Icon' '${exe},0'")
  nsis_add(install_commands "WriteRegStr SHCTX '${verbs}\\\\VelkorCompression.ExtractToFolder\\\\command' '' `${q}${exe}${q} --extract-to-folder ${q}%1${q}`")

  nsis_add(uninstall_commands "DeleteRegKey SHCTX '${verbs}\\\\VelkorCompression.ExtractHere'")
  nsis_add(uninstall_commands "DeleteRegKey SHCTX '${verbs}\\\\VelkorCompression.ExtractToFolder'")
  nsis_add(uninstall_commands "DeleteRegKey /ifempty SHCTX '${verbs}'")
  nsis_add(uninstall_commands "DeleteRegKey /ifempty SHCTX '${classes}\\\\SystemFileAssociations\\\\${type}'")
  nsis_add(uninstall_commands "DeleteRegValue SHCTX '${key}\\\\OpenWithProgids' '${velkor_progid}'")
  nsis_add(uninstall_commands "DeleteRegKey /ifempty SHCTX '${key}\\\\OpenWithProgids'")
  if(NOT own EQUAL -1)
    # The type is left to whatever took it over since.
    nsis_add(uninstall_commands "ReadRegStr $0 SHCTX '${key}' ''")
    nsis_add(uninstall_commands "StrCmp $0 '${velkor_progid}' 0 +2")
    nsis_add(uninstall_commands "DeleteRegValue SHCTX '${key}' ''")
  endif()
  nsis_add(uninstall_commands "DeleteRegKey /ifempty SHCTX '${key}'")
endforeach()
foreach(kind "*" "Directory")
  set(verb "${classes}\\\\${kind}\\\\shell\\\\VelkorCompression.Compress")
  nsis_add(install_commands "WriteRegStr SHCTX '${verb}' '' 'Compress with Velkor Compression'")
  nsis_add(install_commands "WriteRegStr SHCTX '${verb}' 'Icon' '${exe},0'")
  nsis_add(install_commands "WriteRegStr SHCTX '${verb}\\\\command' '' `${q}${exe}${q} --compress ${q}%1${q}`")
  nsis_add(uninstall_commands "DeleteRegKey SHCTX '${verb}'")
endforeach()
nsis_add(uninstall_commands "DeleteRegKey SHCTX '${classes}\\\\${velkor_progid}'")
# Explorer reads the types again (SHCNE_ASSOCCHANGED).
set(velkor_notify "System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'")
nsis_add(install_commands "${velkor_notify}")
nsis_add(uninstall_commands "${velkor_notify}")

string(APPEND CPACK_NSIS_EXTRA_INSTALL_COMMANDS "${install_commands}")
string(APPEND CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "${uninstall_commands}")

# After the uninstaller has taken its folder out of the PATH: a PATH value left empty goes, and
# so does the vendor's key, once empty.
string(APPEND CPACK_NSIS_DEFINES "
Function un.onUninstSuccess
  ReadRegStr $0 HKCU 'Environment' 'PATH'
  StrCmp $0 '' 0 +2
    DeleteRegValue HKCU 'Environment' 'PATH'
  DeleteRegKey /ifempty HKLM 'Software\\\\The Velkor Compression developers'
  DeleteRegKey /ifempty HKCU 'Software\\\\The Velkor Compression developers'
FunctionEnd")
