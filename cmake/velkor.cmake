# velkor_add_library(name SOURCES ... DEPS ...): one static library per unit, with src/ as
# the include root so headers are included as "core/paths.hpp".
function(velkor_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(velkor_${name} STATIC ${ARG_SOURCES})
  target_include_directories(velkor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(velkor_${name} PUBLIC ${ARG_DEPS})
endfunction()

# velkor_add_test(unit SOURCES ... DEPS ... [ENV ...]): one GoogleTest executable per unit,
# registered with CTest.
function(velkor_add_test unit)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;ENV" ${ARGN})
  add_executable(${unit}_tests ${ARG_SOURCES})
  target_link_libraries(${unit}_tests PRIVATE ${ARG_DEPS} velkor_test_support GTest::gtest_main)
  set_target_properties(${unit}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VELKOR_TEST_BIN_DIR})
  if(WIN32 AND ARG_SOURCES MATCHES "scrypt_memo")
    # The static library's function cannot be interposed: the linker redirects the calls.
    target_link_options(${unit}_tests PRIVATE -Wl,--wrap=EVP_PBE_scrypt)
  endif()
  # A cross build lists the tests when ctest runs (through the emulator, Wine), not while
  # building.
  set(discovery POST_BUILD)
  if(CMAKE_CROSSCOMPILING)
    set(discovery PRE_TEST)
  endif()
  gtest_discover_tests(${unit}_tests
    TEST_PREFIX "${unit}."
    DISCOVERY_MODE ${discovery}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VELKOR_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY};${ARG_ENV}")
endfunction()
