// Test-only: holds a file open as a running game holds its archive, letting others only read
// it, so that nobody can rename, replace or delete it meanwhile.
//   file_holder PATH SECONDS   prints "held" once the file is open, holds it SECONDS seconds
//   file_holder PATH           the same, until its standard input ends
#include <windows.h>

#include <string>
#include <vector>

#include "platform/console.hpp"
#include "platform/files.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = platform::utf8_arguments(argc, argv);
  if (arguments.size() != 2 && arguments.size() != 3) {
    platform::write_stderr("usage: file_holder PATH [SECONDS]\n");
    return 2;
  }
  const auto path = platform::path_from_utf8(arguments[1]);
  const HANDLE held = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    platform::write_stderr("cannot open " + arguments[1] + "\n");
    return 1;
  }
  platform::write_stdout("held\n");
  if (arguments.size() == 3) {
    ::Sleep(static_cast<DWORD>(std::stoul(arguments[2]) * 1000));
  } else {
    char ignored[256];
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), ignored, sizeof ignored, &got, nullptr) && got > 0) {
    }
  }
  ::CloseHandle(held);
  return 0;
}
