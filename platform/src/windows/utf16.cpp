/*
 * Converts text with two Windows calls each way: the first, given no output buffer, returns the
 * length needed, and the second fills a string of exactly that length.
 */
#include "utf16.hpp"

#include <windows.h>

#include <climits>
#include <stdexcept>

namespace platform {
namespace {

// The Windows calls take lengths as int, so a size above INT_MAX throws here instead of wrapping
// to a wrong one.
int checked_length(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) throw std::length_error("text too long to convert");
  return static_cast<int>(size);
}

}  // namespace

std::wstring utf8_to_utf16(std::string_view utf8) {
  // Windows treats a length of 0 as an error, so empty text never reaches it.
  if (utf8.empty()) return {};
  const int length = checked_length(utf8.size());
  // Invalid sequences become U+FFFD rather than failing: a name shown wrong beats no message.
  const int needed = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
  std::wstring result(static_cast<std::size_t>(needed), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, result.data(), needed);
  return result;
}

std::string utf16_to_utf8(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int length = checked_length(utf16.size());
  const int needed =
      ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(needed), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, result.data(), needed, nullptr, nullptr);
  return result;
}

}  // namespace platform
