#include <windows.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "platform/files.hpp"
#include "handle.hpp"
#include "utf16.hpp"
#include "windows_errors.hpp"

namespace platform {
namespace {

// ReadFile and WriteFile take a 32-bit count, so larger transfers go in steps of at most 16 MiB:
// 40 MiB becomes 16, 16 and 8.
constexpr DWORD chunk_limit(std::size_t remaining) {
  return remaining > 1u << 24 ? DWORD{1u << 24} : static_cast<DWORD>(remaining);
}

// Staying in the target's own folder keeps the final rename on one volume, which commit needs
// because its move does not allow copying. For a.bin and tag 42 the name is .a.bin.42.tmp.
std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  static std::mt19937_64 generator{std::random_device{}()};
  const auto tag = std::to_wstring(generator() % 1000000000ULL);
  return target.parent_path() / (L"." + target.filename().wstring() + L"." + tag + L".tmp");
}

bool is_folder(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The same shape of description as on other systems: what went wrong, then the file.
FileError path_error(unsigned long error_code, const std::filesystem::path& path) {
  return file_error(error_code, "", " - " + path_to_utf8(path));
}

FileError folder_error(const std::filesystem::path& path) {
  return FileError(FileErrorKind::other, "这是一个目录，不是文件 - " + path_to_utf8(path));
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(utf8_to_utf16(utf8));
}

std::string path_to_utf8(const std::filesystem::path& path) { return utf16_to_utf8(path.native()); }

std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path) {
  // Others may read, rename or delete the file meanwhile, but a program holding it open for
  // writing makes this open fail.
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.valid()) {
    const DWORD error_code = ::GetLastError();
    // A folder cannot be opened as a file and is refused as "access denied"; say what is wrong.
    if (error_code == ERROR_ACCESS_DENIED && is_folder(path))
      throw folder_error(path);
    throw path_error(error_code, path);
  }

  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) throw path_error(::GetLastError(), path);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(size.QuadPart));
  std::size_t filled = 0;
  while (filled < data.size()) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), data.data() + filled, chunk_limit(data.size() - filled), &got,
                    nullptr))
      throw path_error(::GetLastError(), path);
    if (got == 0) break;  // the file shrank while we read it
    filled += got;
  }
  data.resize(filled);
  return data;
}

FileContents::~FileContents() = default;

// Read, not mapped: a read error in a mapped view (a network or removable drive) would end
// the process instead of failing.
FileContents map_whole_file(const std::filesystem::path& path) { return FileContents(read_whole_file(path)); }

struct FileReplacement::Open {
  std::filesystem::path place;      // the file to replace: the target, or where its link leads
  std::filesystem::path temporary;  // beside `place`, marked for deletion until the commit
  Handle file;
  bool in_place = false;            // a device or a pipe, written as it is
  std::uint64_t written = 0;        // bytes appended so far
};

namespace {

// Deletion on the last close, set and cleared on an open handle: the temporary file is gone
// with the process that dies before its commit, and the mark is off only while it is renamed.
bool mark_for_deletion(HANDLE file, bool marked) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = marked ? TRUE : FALSE;
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// `path` as the NT path a rename through a handle takes.
std::wstring nt_path(const std::filesystem::path& path) {
  const DWORD length = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::wstring full(length, L'\0');
  full.resize(::GetFullPathNameW(path.c_str(), length, full.data(), nullptr));
  if (full.starts_with(L"\\\\?\\")) return L"\\??\\" + full.substr(4);
  if (full.starts_with(L"\\\\")) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

// Renames the open `file` to `place`, replacing a file of that name, in one step.
bool rename_open_file(HANDLE file, const std::filesystem::path& place) {
  const std::wstring name = nt_path(place);
  const std::size_t size = sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t);
  std::vector<std::uint64_t> storage(size / sizeof(std::uint64_t) + 1);  // aligned for the struct
  auto* const rename = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), static_cast<wchar_t*>(rename->FileName));
  return ::SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(size)) != 0;
}

// The name that a link leads to, or `path` itself when it is no link.
std::filesystem::path followed(const std::filesystem::path& path, HANDLE opened) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return path;
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(opened, name.data(), static_cast<DWORD>(name.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return path;
    if (length < name.size()) {
      name.resize(length);
      return name;
    }
    name.resize(length + 1);
  }
}

}  // namespace

FileReplacement::FileReplacement(std::filesystem::path target) : target_(std::move(target)) {}

FileReplacement::~FileReplacement() {
  if (!file_) return;
  file_->file.close();
  // Already gone with its handle, unless marking it failed on the way.
  if (!file_->temporary.empty()) ::DeleteFileW(file_->temporary.c_str());
}

void FileReplacement::open() {
  auto opened = std::make_unique<Open>();
  opened->place = target_;
  {
    // What is there, seen through a handle that follows a link: a device, a folder, a file.
    const Handle existing(::CreateFileW(target_.c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (existing.valid()) {
      const DWORD type = ::GetFileType(existing.get());
      if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
        // NUL, a console, a pipe someone reads: there is nothing to replace.
        *opened->file.out() = ::CreateFileW(target_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_EXISTING, 0, nullptr);
        if (!opened->file.valid()) throw path_error(::GetLastError(), target_);
        opened->in_place = true;
        file_ = std::move(opened);
        return;
      }
      BY_HANDLE_FILE_INFORMATION information{};
      if (::GetFileInformationByHandle(existing.get(), &information) &&
          (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        throw folder_error(target_);
      opened->place = followed(target_, existing.get());
    }
  }

  auto temporary = temporary_sibling(opened->place);
  *opened->file.out() = ::CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!opened->file.valid()) throw path_error(::GetLastError(), target_);
  opened->temporary = std::move(temporary);
  if (!mark_for_deletion(opened->file.get(), true)) {
    const DWORD error_code = ::GetLastError();
    opened->file.close();
    ::DeleteFileW(opened->temporary.c_str());
    throw path_error(error_code, target_);
  }
  file_ = std::move(opened);
}

void FileReplacement::append(std::span<const std::uint8_t> data) {
  if (!file_) open();
  auto remaining = data;
  while (!remaining.empty()) {
    DWORD written = 0;
    if (!::WriteFile(file_->file.get(), remaining.data(), chunk_limit(remaining.size()), &written, nullptr))
      throw path_error(::GetLastError(), target_);
    remaining = remaining.subspan(written);
  }
  file_->written += data.size();
}

void FileReplacement::commit() {
  if (!file_) open();
  Open& opened = *file_;
  if (opened.in_place) {
    if (!opened.file.close()) throw path_error(::GetLastError(), target_);
    file_.reset();
    return;
  }
  if (!::FlushFileBuffers(opened.file.get())) throw path_error(::GetLastError(), target_);
  // Only a file that holds every byte appended takes the target's place.
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(opened.file.get(), &size)) throw path_error(::GetLastError(), target_);
  if (static_cast<std::uint64_t>(size.QuadPart) != opened.written) throw path_error(ERROR_WRITE_FAULT, target_);

  // One step: readers see either the old file or the whole new one, never a part. The
  // deletion mark is off only for the rename, and back on while a held target is waited out.
  const HeldAttempt renamed = try_while_held(
      [&] {
        if (!mark_for_deletion(opened.file.get(), false)) return false;
        if (rename_open_file(opened.file.get(), opened.place)) return true;
        const DWORD error_code = ::GetLastError();
        mark_for_deletion(opened.file.get(), true);
        ::SetLastError(error_code);
        return false;
      },
      {opened.place});
  if (renamed.error_code != 0) throw held_attempt_error(renamed, "无法替换 '" + path_to_utf8(target_) + "'：", "");
  opened.temporary.clear();
  if (!opened.file.close()) throw path_error(::GetLastError(), target_);
  file_.reset();
}

}  // namespace platform
