#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/read_only_file.hpp"
#include "descriptor.hpp"
#include "system_error_text.hpp"

namespace platform {
namespace {

FileError read_error(int error_number, const std::filesystem::path& path) {
  const auto kind = error_number == ENOENT ? FileErrorKind::not_found : FileErrorKind::other;
  return FileError(kind, errno_description(error_number) + " - " + path_to_utf8(path));
}

FileError cut_short(const std::filesystem::path& path) {
  return FileError(FileErrorKind::other, "文件在读取期间被截短 - " + path_to_utf8(path));
}

}  // namespace

struct ReadOnlyFile::Open {
  posix::Descriptor file;
};

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path) : path_(path) {
  posix::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw read_error(errno, path);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw read_error(errno, path);
  if (S_ISDIR(info.st_mode)) throw read_error(EISDIR, path);
  if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) {
    const off_t end = S_ISREG(info.st_mode) ? info.st_size : ::lseek(file.get(), 0, SEEK_END);
    if (end < 0) throw read_error(errno, path);
    size_ = static_cast<std::uint64_t>(end);
#if defined(POSIX_FADV_SEQUENTIAL)
    // Mostly read in order: a larger read-ahead pays. Only a hint.
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    file_ = std::make_unique<Open>(Open{std::move(file)});
    return;
  }
  // A pipe or a terminal has no positions to read at: it is read whole, now.
  read_whole([&](std::span<std::uint8_t> chunk) -> std::size_t {
    for (;;) {
      const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) throw read_error(errno, path);
    }
  });
}

ReadOnlyFile::~ReadOnlyFile() = default;

void ReadOnlyFile::close() noexcept { file_.reset(); }

void ReadOnlyFile::read_positioned(std::uint64_t offset, std::span<std::uint8_t> out) const {
  while (!out.empty()) {
    const std::size_t step = std::min<std::size_t>(out.size(), std::size_t{1} << 30);
    const ssize_t got = ::pread(file_->file.get(), out.data(), step, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw read_error(errno, path_);
    }
    if (got == 0) throw cut_short(path_);
    out = out.subspan(static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
}

}  // namespace platform
