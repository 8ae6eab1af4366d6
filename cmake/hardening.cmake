# Optimised builds for Linux are hardened as Debian builds its own packages (dpkg-buildflags):
# fortified C library calls, the strong stack protector, format-string checks, position-
# independent executables and a read-only relocation table bound at start (-z relro -z now).
# Sanitizer and fuzzing builds bring their own instrumentation and are left as they are.
if(WIN32 OR VELKOR_SANITIZE OR VELKOR_TSAN OR VELKOR_BUILD_FUZZ)
  return()
endif()
set(_velkor_optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
add_compile_definitions($<${_velkor_optimised}:_FORTIFY_SOURCE=2>)
add_compile_options($<${_velkor_optimised}:-fstack-protector-strong>
                    $<${_velkor_optimised}:-Wformat> $<${_velkor_optimised}:-Werror=format-security>)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
add_link_options($<${_velkor_optimised}:LINKER:-z,relro> $<${_velkor_optimised}:LINKER:-z,now>)
