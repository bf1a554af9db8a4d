#pragma once
// Windows speaks UTF-16; everything inside the programs is UTF-8. These two conversions are
// the only bridge between them.

#include <string>
#include <string_view>

namespace platform {

std::wstring utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::wstring_view utf16);

}  // namespace platform
