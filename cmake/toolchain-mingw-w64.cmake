# Cross-building for 64-bit Windows with Debian's MinGW-w64 (posix threads model, which
# std::thread and std::mutex need) and running the results under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DF_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DF_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DF_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${DF_MINGW_TRIPLE}-windres)
# GCC 12 inlines vector::insert into a memmove it then believes overflows (a known false
# positive of -Wstringop-overflow in this compiler); with warnings as errors it stops the build.
set(CMAKE_CXX_FLAGS_INIT "-Wno-stringop-overflow")

# Headers and libraries come only from the MinGW sysroot and from the prefix holding the
# Windows builds of our dependencies (CMAKE_PREFIX_PATH / DF_WINDOWS_DEPS); never from /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${DF_MINGW_TRIPLE})
if(DF_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH "${DF_WINDOWS_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only, so the programs need no DLL beside them.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
