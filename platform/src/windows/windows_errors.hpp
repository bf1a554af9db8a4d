#pragma once
// Turning a Windows error code into the FileError the callers handle, and waiting out a file
// that another program holds.

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>

#include "platform/files.hpp"

namespace platform {

// A missing file, or a missing folder on the way to it.
bool is_not_found(unsigned long error_code);

// not_found or other by the code; the description is the system's text between `before`
// and `after`.
FileError file_error(unsigned long error_code, const std::string& before, const std::string& after);

struct HeldAttempt {
  unsigned long error_code = 0;  // 0: it succeeded
  bool held = false;             // it failed because another program holds one of the files
};

// Runs `attempt` (a file call that returns false with its reason in GetLastError) again and
// again while it fails because another program holds one of the `concerned` files open
// (a sharing or lock violation, or access refused to a file that is being deleted), for up
// to held_file_patience_ms.
HeldAttempt try_while_held(const std::function<bool()>& attempt,
                           std::initializer_list<std::filesystem::path> concerned);

// The failure of an attempt: `before` followed by held_file_advice for a file still held,
// by the system's text otherwise (and then `after`).
FileError held_attempt_error(const HeldAttempt& attempt, const std::string& before, const std::string& after);

}  // namespace platform
