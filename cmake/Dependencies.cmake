# Third-party libraries, all from Debian's archive (or, for Windows, built from its source packages).
find_package(Threads REQUIRED)
find_package(BZip2 REQUIRED)

find_path(DIVSUFSORT_INCLUDE_DIR divsufsort.h REQUIRED)
find_library(DIVSUFSORT_LIBRARY divsufsort REQUIRED)
find_library(DIVSUFSORT64_LIBRARY divsufsort64 REQUIRED)
add_library(divsufsort::divsufsort UNKNOWN IMPORTED)
set_target_properties(divsufsort::divsufsort PROPERTIES
  IMPORTED_LOCATION "${DIVSUFSORT_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${DIVSUFSORT_INCLUDE_DIR}")
add_library(divsufsort::divsufsort64 UNKNOWN IMPORTED)
set_target_properties(divsufsort::divsufsort64 PROPERTIES
  IMPORTED_LOCATION "${DIVSUFSORT64_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${DIVSUFSORT_INCLUDE_DIR}")

# xxHash is used header-only (XXH_INLINE_ALL): nothing to link, on any platform.
find_path(XXHASH_INCLUDE_DIR xxhash.h REQUIRED)
add_library(xxhash::xxhash INTERFACE IMPORTED)
set_target_properties(xxhash::xxhash PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${XXHASH_INCLUDE_DIR}")

find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${CLI11_INCLUDE_DIR}")

if(DF_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()
