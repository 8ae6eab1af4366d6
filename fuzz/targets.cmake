# The fuzz targets this build can make, each with the libraries it needs:
# VELKOR_FUZZ_TARGETS, VELKOR_FUZZ_DEPS_<target> and the sources beside <target>.cpp,
# VELKOR_FUZZ_EXTRA_<target> (paths inside fuzz/). Shared by fuzz/ and the replay tests.
set(VELKOR_FUZZ_TARGETS)
if(TARGET velkor_compression)
  foreach(target metadata_header_fuzz zip_comment_fuzz recorded_name_fuzz decompress_fuzz
                 roundtrip_fuzz sevenzip_header_fuzz)
    list(APPEND VELKOR_FUZZ_TARGETS ${target})
    set(VELKOR_FUZZ_DEPS_${target} velkor_compression)
  endforeach()
endif()
if(TARGET velkor_encryption)
  list(APPEND VELKOR_FUZZ_TARGETS decrypt_file_fuzz)
  set(VELKOR_FUZZ_DEPS_decrypt_file_fuzz velkor_encryption ${CMAKE_DL_LIBS})
  set(VELKOR_FUZZ_EXTRA_decrypt_file_fuzz scrypt_memo.cpp)
endif()
if(TARGET velkor_ui)
  list(APPEND VELKOR_FUZZ_TARGETS parse_dnd_paths_fuzz)
  set(VELKOR_FUZZ_DEPS_parse_dnd_paths_fuzz velkor_ui)
endif()
