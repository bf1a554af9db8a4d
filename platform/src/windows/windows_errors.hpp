#pragma once
// Turning a Windows error code into the FileError the callers handle.

#include <string>

#include "platform/files.hpp"

namespace platform {

// A missing file, or a missing folder on the way to it.
bool is_not_found(unsigned long error_code);

// not_found or other by the code; the description is the system's text between `before`
// and `after`.
FileError file_error(unsigned long error_code, const std::string& before, const std::string& after);

}  // namespace platform
