#include <windows.h>
// shellapi.h needs the types windows.h declares.
#include <shellapi.h>

#include <climits>

#include "platform/console.hpp"
#include "utf16.hpp"

namespace platform {
namespace {

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

constexpr DWORD chunk_limit(std::size_t remaining) {
  return remaining > 1u << 20 ? DWORD{1u << 20} : static_cast<DWORD>(remaining);
}

// A console shows UTF-16 correctly whatever its code page (936 on Chinese Windows); a file
// or a pipe gets the UTF-8 bytes unchanged, which is what the installer reads back from the tool.
void write_text(DWORD which, std::string_view utf8_text) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  if (is_console(handle)) {
    std::wstring wide = utf8_to_utf16(utf8_text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD written = 0;
      if (!::WriteConsoleW(handle, rest.data(), chunk_limit(rest.size()), &written, nullptr) ||
          written == 0)
        return;  // nowhere left to report a console that refuses text
      rest.remove_prefix(written);
    }
    return;
  }
  while (!utf8_text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, utf8_text.data(), chunk_limit(utf8_text.size()), &written, nullptr) ||
        written == 0)
      return;
    utf8_text.remove_prefix(written);
  }
}

bool read_console_line(HANDLE handle, std::string& line) {
  std::wstring wide;
  bool got_anything = false;
  for (;;) {
    wchar_t character = 0;
    DWORD got = 0;
    if (!::ReadConsoleW(handle, &character, 1, &got, nullptr) || got == 0) break;
    got_anything = true;
    if (character == L'\n') break;
    wide.push_back(character);
  }
  if (!wide.empty() && wide.back() == L'\r') wide.pop_back();
  line = utf16_to_utf8(wide);
  return got_anything;
}

// Byte by byte, so that nothing beyond the line is taken from a shared pipe.
bool read_byte_line(HANDLE handle, std::string& line) {
  line.clear();
  bool got_anything = false;
  for (;;) {
    char byte = 0;
    DWORD got = 0;
    if (!::ReadFile(handle, &byte, 1, &got, nullptr) || got == 0) break;
    got_anything = true;
    if (byte == '\n') break;
    line.push_back(byte);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return got_anything;
}

}  // namespace

void write_stdout(std::string_view utf8_text) { write_text(STD_OUTPUT_HANDLE, utf8_text); }

void write_stderr(std::string_view utf8_text) { write_text(STD_ERROR_HANDLE, utf8_text); }

bool stdout_is_terminal() { return is_console(::GetStdHandle(STD_OUTPUT_HANDLE)); }

bool read_line(std::string& line) {
  const HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  return is_console(handle) ? read_console_line(handle, line) : read_byte_line(handle, line);
}

void discard_typed_ahead() {
  const HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
  if (is_console(handle)) ::FlushConsoleInputBuffer(handle);
}

// The C runtime's argv is in the ANSI code page, where Chinese names outside it are lost;
// the UTF-16 command line holds them all.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(utf16_to_utf8(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

}  // namespace platform
