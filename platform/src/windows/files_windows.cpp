/*
 * Converts paths between UTF-8 and UTF-16, reads whole files into memory, and replaces files
 * through a temporary beside the target. A replacement creates its temporary on the first append
 * or at commit, collects the bytes there, then flushes, closes and renames it over the target.
 * Until that rename the target is untouched, and destroying an uncommitted replacement deletes the
 * temporary. Failures are thrown as FileError.
 */
#include <windows.h>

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
  std::filesystem::path temporary;
  Handle file;
};

FileReplacement::FileReplacement(std::filesystem::path target) : target_(std::move(target)) {}

// file_ is set only between open and a successful commit, so here it means an abandoned
// replacement. The handle closes first: it was opened without sharing, and the delete would be
// refused while it is open.
FileReplacement::~FileReplacement() {
  if (!file_) return;
  file_->file.close();
  ::DeleteFileW(file_->temporary.c_str());
}

void FileReplacement::open() {
  if (is_folder(target_)) throw folder_error(target_);
  auto temporary = temporary_sibling(target_);
  auto opened = std::make_unique<Open>();
  *opened->file.out() = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  // Throwing before file_ is set keeps the destructor from deleting a file this object did not
  // create, as when CREATE_NEW finds the name taken.
  if (!opened->file.valid()) throw path_error(::GetLastError(), target_);
  opened->temporary = std::move(temporary);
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
}

void FileReplacement::commit() {
  // Without any append this still creates the temporary, so the target becomes an empty file.
  if (!file_) open();
  if (!::FlushFileBuffers(file_->file.get())) throw path_error(::GetLastError(), target_);
  // The unshared handle would block the rename, so it must be closed first. If a step here throws,
  // file_ stays set and the destructor removes the temporary.
  if (!file_->file.close()) throw path_error(::GetLastError(), target_);
  // One step: readers see either the old file or the whole new one, never a part.
  if (!::MoveFileExW(file_->temporary.c_str(), target_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw path_error(::GetLastError(), target_);
  file_.reset();
}

void replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> data) {
  FileReplacement replacement(target);
  replacement.append(data);
  replacement.commit();
}

}  // namespace platform
