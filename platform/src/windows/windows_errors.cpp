/*
 * Sorts Windows error codes into the two kinds of FileError used here.
 */
#include "windows_errors.hpp"

#include <windows.h>

#include "system_error_text.hpp"

namespace platform {

bool is_not_found(unsigned long error_code) {
  return error_code == ERROR_FILE_NOT_FOUND || error_code == ERROR_PATH_NOT_FOUND;
}

// No subject is passed on, so naming the file is left to `before` and `after`.
FileError file_error(unsigned long error_code, const std::string& before, const std::string& after) {
  return FileError(is_not_found(error_code) ? FileErrorKind::not_found : FileErrorKind::other,
                   before + system_error_text(error_code) + after);
}

}  // namespace platform
