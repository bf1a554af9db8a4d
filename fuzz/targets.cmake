# The fuzz targets, each built from fuzz/<name>_fuzzer.cpp: by fuzz/CMakeLists.txt as a
# libFuzzer program, and by tests/hardening as a replay test over its seeds and regressions.
set(DF_FUZZ_TARGETS apply_patch control_reader round_trip bzip2_stream)
