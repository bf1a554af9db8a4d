/*
 * Asks Windows for the wording of an error code, cuts the line break off its end, converts it to
 * UTF-8 and puts the subject in last.
 */
#include "system_error_text.hpp"

#include <windows.h>


#include "utf16.hpp"

namespace platform {

std::string system_error_text(unsigned long error_code, std::string_view subject) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the "buffer" argument receives a pointer to the allocated text.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error_code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "Windows error " + std::to_string(error_code);
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.remove_suffix(1);
  std::string result = utf16_to_utf8(text);
  ::LocalFree(buffer);
  // FORMAT_MESSAGE_IGNORE_INSERTS left any "%1" in the text. The search resumes behind each
  // inserted subject, so a subject that itself contains "%1" cannot loop for ever.
  if (!subject.empty()) {
    for (auto at = result.find("%1"); at != std::string::npos; at = result.find("%1", at + subject.size()))
      result.replace(at, 2, subject);
  }
  return result;
}

}  // namespace platform
