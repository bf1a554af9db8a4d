#include <windows.h>

#include <algorithm>

#include "platform/read_only_file.hpp"
#include "handle.hpp"
#include "windows_errors.hpp"

namespace platform {
namespace {

FileError read_error(unsigned long error_code, const std::filesystem::path& path) {
  return file_error(error_code, "", " - " + path_to_utf8(path));
}

FileError cut_short(const std::filesystem::path& path) {
  return FileError(FileErrorKind::other, "文件在读取期间被截短 - " + path_to_utf8(path));
}

bool is_folder(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

struct ReadOnlyFile::Open {
  Handle file;
};

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path) : path_(path) {
  // Shared for deleting, so that the output may take the old file's name once it is done.
  auto open = std::make_unique<Open>();
  Handle& file = open->file;
  *file.out() = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!file.valid()) {
    const DWORD error_code = ::GetLastError();
    // A folder cannot be opened as a file and is refused as "access denied"; say what is wrong.
    if (error_code == ERROR_ACCESS_DENIED && is_folder(path)) {
      throw FileError(FileErrorKind::other, "这是一个目录，不是文件 - " + path_to_utf8(path));
    }
    throw read_error(error_code, path);
  }
  if (::GetFileType(file.get()) == FILE_TYPE_DISK) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) throw read_error(::GetLastError(), path);
    size_ = static_cast<std::uint64_t>(size.QuadPart);
    file_ = std::move(open);
    return;
  }
  // A pipe or a console has no positions to read at: it is read whole, now.
  read_whole([&](std::span<std::uint8_t> chunk) -> std::size_t {
    DWORD got = 0;
    if (::ReadFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) return got;
    const DWORD error_code = ::GetLastError();
    if (error_code == ERROR_BROKEN_PIPE) return 0;  // the writer is done
    throw read_error(error_code, path);
  });
}

ReadOnlyFile::~ReadOnlyFile() = default;

void ReadOnlyFile::close() noexcept { file_.reset(); }

void ReadOnlyFile::read_positioned(std::uint64_t offset, std::span<std::uint8_t> out) const {
  while (!out.empty()) {
    // Each read names its own offset, so reads from several threads do not disturb each other.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const auto step = static_cast<DWORD>(std::min<std::size_t>(out.size(), std::size_t{1} << 24));
    DWORD got = 0;
    if (!::ReadFile(file_->file.get(), out.data(), step, &got, &at)) {
      const DWORD error_code = ::GetLastError();
      if (error_code == ERROR_HANDLE_EOF) throw cut_short(path_);
      throw read_error(error_code, path_);
    }
    if (got == 0) throw cut_short(path_);
    out = out.subspan(got);
    offset += got;
  }
}

}  // namespace platform
