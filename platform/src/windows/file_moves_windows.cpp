#include <windows.h>

#include "platform/file_moves.hpp"
#include "platform/files.hpp"
#include "windows_errors.hpp"

namespace platform {

void move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return;
  const DWORD move_error = ::GetLastError();
  if (move_error == ERROR_FILE_NOT_FOUND || move_error == ERROR_PATH_NOT_FOUND)
    throw file_error(move_error, from);

  // The rename was refused (another volume, or a file system that will not rename it): copy,
  // then delete the source. If the source cannot be deleted, take the copy back, so that the
  // move either happened or changed nothing.
  if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) throw file_error(::GetLastError(), from);
  if (!::DeleteFileW(from.c_str())) {
    const DWORD delete_error = ::GetLastError();
    ::DeleteFileW(to.c_str());
    throw file_error(delete_error, from);
  }
}

}  // namespace platform
