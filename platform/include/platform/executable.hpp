#pragma once
// How the system names a program file: Windows wants ".exe" on it, other systems nothing.

#include <string_view>

namespace platform {

#ifdef _WIN32
inline constexpr std::string_view executable_suffix = ".exe";
#else
inline constexpr std::string_view executable_suffix = "";
#endif

}  // namespace platform
