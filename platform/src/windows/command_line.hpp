#pragma once
// Building a Windows command line. A Windows program receives one string and splits it into
// arguments itself; this writes the string so that the C runtime's (and CommandLineToArgvW's)
// split gives back exactly the arguments we meant, spaces, quotes and backslashes included.

#include <string>
#include <vector>

namespace platform {

std::wstring windows_command_line(const std::vector<std::string>& utf8_arguments);

}  // namespace platform
