#pragma once
// Turning a Windows error code into the FileError the callers handle.

#include <filesystem>

#include "platform/files.hpp"

namespace platform {

// not_found for a missing file or folder; the description is the system's text and the path.
FileError file_error(unsigned long error_code, const std::filesystem::path& path);

}  // namespace platform
