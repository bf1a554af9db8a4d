# The fuzz targets, each FOLDER/NAME below fuzz/ (FOLDER left out for the engine's own, the
# bzip2 coder's in bzip2/): built from FOLDER/NAME_fuzzer.cpp, by fuzz/CMakeLists.txt as a
# libFuzzer program and by tests/hardening as a replay test over FOLDER/seeds/NAME and
# FOLDER/regressions/NAME. scripts/fuzz reads the list from here.
set(DF_FUZZ_TARGETS apply_patch control_reader round_trip bzip2/bzip2_stream)

# Sets `name_var` to the target's name and `folder_var` to its folder's full path.
function(df_fuzz_target entry name_var folder_var)
  cmake_path(GET entry FILENAME name)
  cmake_path(GET entry PARENT_PATH folder)
  set(path ${PROJECT_SOURCE_DIR}/fuzz)
  if(folder)
    set(path ${path}/${folder})
  endif()
  set(${name_var} ${name} PARENT_SCOPE)
  set(${folder_var} ${path} PARENT_SCOPE)
endfunction()
