#pragma once

#include <string>

namespace platform {

// The system's own wording of a Windows error code, in UTF-8 (in Chinese on a Chinese
// Windows), without the trailing line break.
std::string system_error_text(unsigned long error_code);

}  // namespace platform
