#pragma once

#include <string>
#include <string_view>

namespace platform {

// The system's own wording of a Windows error code, in UTF-8 (in Chinese on a Chinese
// Windows), without the trailing line break. Some texts name their subject as "%1" (such as
// "%1 is not a valid Win32 application."); `subject`, when given, takes its place.
std::string system_error_text(unsigned long error_code, std::string_view subject = {});

}  // namespace platform
