# Toolchain for 64-bit Windows with Debian's mingw-w64 (GCC, posix thread model).
#
# VELKOR_WINDOWS_PREFIXES: the folders the cross-built libraries were installed into (a list);
# libraries, headers, CMake packages and pkg-config files are searched there and in the mingw
# sysroot only, never in the build machine's own folders.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELKOR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELKOR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELKOR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELKOR_MINGW_TRIPLE}-windres)
# The compilers' "-posix" suffix hides the prefix from CMake's search for binutils.
set(CMAKE_AR ${VELKOR_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELKOR_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# try_compile() projects read this file again but not the command line's variables.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELKOR_WINDOWS_PREFIXES)

set(CMAKE_FIND_ROOT_PATH ${VELKOR_WINDOWS_PREFIXES} /usr/${VELKOR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config: only the cross-built libraries' files, with the flags for static linking.
set(_velkor_pc_dirs "")
foreach(_prefix IN LISTS VELKOR_WINDOWS_PREFIXES)
  list(APPEND _velkor_pc_dirs ${_prefix}/lib/pkgconfig ${_prefix}/share/pkgconfig)
endforeach()
string(REPLACE ";" ":" _velkor_pc_dirs "${_velkor_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_velkor_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static CACHE STRING "")

# pkg-config files of static libraries name their dependencies' libraries (-lz, -lbz2 ...),
# which live in the other prefixes.
foreach(_prefix IN LISTS VELKOR_WINDOWS_PREFIXES)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -L${_prefix}/lib")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -L${_prefix}/lib")
  string(APPEND CMAKE_MODULE_LINKER_FLAGS_INIT " -L${_prefix}/lib")
endforeach()

# Test programs run under Wine (gtest_discover_tests and ctest go through it).
find_program(VELKOR_WINE wine)
if(VELKOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELKOR_WINE})
endif()
