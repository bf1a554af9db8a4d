#include <windows.h>

#include <random>
#include <string>

#include "platform/file_moves.hpp"
#include "platform/files.hpp"
#include "windows_errors.hpp"

namespace platform {
namespace {

FileError move_error(unsigned long error_code, const std::filesystem::path& from,
                     const std::filesystem::path& to) {
  return file_error(error_code, "无法将 '" + path_to_utf8(from) + "' 移动为 '" + path_to_utf8(to) + "'：",
                    "");
}

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  static std::mt19937_64 generator{std::random_device{}()};
  const auto tag = std::to_wstring(generator() % 1000000000ULL);
  return target.parent_path() / (L"." + target.filename().wstring() + L"." + tag + L".moving");
}

}  // namespace

bool entry_exists(const std::filesystem::path& path) {
  // Attributes of the entry itself: a link is found even when what it points to is gone.
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD error_code = ::GetLastError();
  // ERROR_DIRECTORY: a file stands where the path needs a folder, so nothing is there.
  if (is_not_found(error_code) || error_code == ERROR_DIRECTORY) return false;
  throw file_error(error_code, "无法访问 '" + path_to_utf8(path) + "'：", "");
}

bool is_directory(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return;
  const DWORD error_code = ::GetLastError();
  if (error_code != ERROR_NOT_SAME_DEVICE) throw move_error(error_code, from, to);

  // Across volumes: copy beside the destination, put the copy in place in one step, and only
  // then give up the source, so a failure never leaves half a file under `to`.
  const auto temporary = temporary_sibling(to);
  if (!::CopyFileW(from.c_str(), temporary.c_str(), TRUE)) {
    const DWORD copy_error = ::GetLastError();
    ::DeleteFileW(temporary.c_str());
    throw move_error(copy_error, from, to);
  }
  if (!::MoveFileExW(temporary.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD place_error = ::GetLastError();
    ::DeleteFileW(temporary.c_str());
    throw move_error(place_error, from, to);
  }
  if (!::DeleteFileW(from.c_str())) {
    const DWORD delete_error = ::GetLastError();
    ::DeleteFileW(to.c_str());  // a move that cannot drop its source did not happen
    throw move_error(delete_error, from, to);
  }
}

void remove_file(const std::filesystem::path& path) {
  if (::DeleteFileW(path.c_str())) return;
  throw file_error(::GetLastError(), "无法删除 '" + path_to_utf8(path) + "'：", "");
}

}  // namespace platform
