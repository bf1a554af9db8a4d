#include <windows.h>

#include <random>
#include <string>

#include "platform/file_moves.hpp"
#include "platform/files.hpp"
#include "handle.hpp"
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

EntryKind entry_kind(const std::filesystem::path& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error_code = ::GetLastError();
    if (is_not_found(error_code) || error_code == ERROR_DIRECTORY) return EntryKind::absent;
    throw file_error(error_code, "无法访问 '" + path_to_utf8(path) + "'：", "");
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A link: what it leads to counts, looked at through a handle that follows it.
    Handle followed(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    if (!followed.valid()) {
      const DWORD error_code = ::GetLastError();
      if (is_not_found(error_code)) return EntryKind::absent;
      throw file_error(error_code, "无法访问 '" + path_to_utf8(path) + "'：", "");
    }
    if (!::GetFileInformationByHandle(followed.get(), &information)) return EntryKind::other;
    attributes = information.dwFileAttributes;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::folder : EntryKind::regular_file;
}

void move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string what = "无法将 '" + path_to_utf8(from) + "' 移动为 '" + path_to_utf8(to) + "'：";
  // MOVEFILE_REPLACE_EXISTING: a file already named `to` is replaced in the same step.
  const auto rename = [](const std::filesystem::path& source, const std::filesystem::path& destination) {
    return try_while_held(
        [&] {
          return ::MoveFileExW(source.c_str(), destination.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        },
        {source, destination});
  };
  const HeldAttempt moved = rename(from, to);
  if (moved.error_code == 0) return;
  if (moved.error_code != ERROR_NOT_SAME_DEVICE) throw held_attempt_error(moved, what, "");

  // Across volumes: copy beside the destination, put the copy in place in one step, and only
  // then give up the source, so a failure never leaves half a file under `to`.
  const auto temporary = temporary_sibling(to);
  if (!::CopyFileW(from.c_str(), temporary.c_str(), TRUE)) {
    const DWORD copy_error = ::GetLastError();
    ::DeleteFileW(temporary.c_str());
    throw move_error(copy_error, from, to);
  }
  if (const HeldAttempt placed = rename(temporary, to); placed.error_code != 0) {
    ::DeleteFileW(temporary.c_str());
    throw held_attempt_error(placed, what, "");
  }
  const HeldAttempt dropped = try_while_held([&] { return ::DeleteFileW(from.c_str()) != 0; }, {from});
  if (dropped.error_code != 0) {
    ::DeleteFileW(to.c_str());  // a move that cannot drop its source did not happen
    throw held_attempt_error(dropped, what, "");
  }
}

void remove_file(const std::filesystem::path& path) {
  const HeldAttempt removed = try_while_held([&] { return ::DeleteFileW(path.c_str()) != 0; }, {path});
  if (removed.error_code == 0) return;
  throw held_attempt_error(removed, "无法删除 '" + path_to_utf8(path) + "'：", "");
}

}  // namespace platform
