#include "command_line.hpp"

#include "utf16.hpp"

namespace platform {
namespace {

// The program name is split by simpler rules (no backslash escapes; quotes only group),
// and a file name cannot hold a quote, so quoting it whole is enough.
void append_program_name(std::wstring& line, const std::wstring& name) {
  if (!name.empty() && name.find_first_of(L" \t") == std::wstring::npos) {
    line += name;
    return;
  }
  line += L'"';
  line += name;
  line += L'"';
}

// Backslashes are literal except in front of a quote, where 2n of them mean n backslashes
// and 2n+1 mean n backslashes and a literal quote. Hence: double the backslashes before a
// quote (and before the closing quote we add), escape the quote itself.
void append_argument(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t character : argument) {
    if (character == L'\\') {
      ++backslashes;
      continue;
    }
    if (character == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += character;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

std::wstring windows_command_line(const std::vector<std::string>& utf8_arguments) {
  std::wstring line;
  for (std::size_t i = 0; i < utf8_arguments.size(); ++i) {
    if (i > 0) line += L' ';
    const auto wide = utf8_to_utf16(utf8_arguments[i]);
    if (i == 0) {
      append_program_name(line, wide);
    } else {
      append_argument(line, wide);
    }
  }
  return line;
}

}  // namespace platform
