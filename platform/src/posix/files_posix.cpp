#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>

#include "platform/files.hpp"
#include "descriptor.hpp"
#include "system_error_text.hpp"

namespace platform {
namespace {

FileError error_from_errno(int error_number, const std::filesystem::path& path) {
  const auto kind = error_number == ENOENT ? FileErrorKind::not_found : FileErrorKind::other;
  return FileError(kind, errno_description(error_number) + " - " + path_to_utf8(path));
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

namespace {

// The file opened for reading, with what fstat says of it; a folder is refused.
posix::Descriptor open_for_reading(const std::filesystem::path& path, struct stat& info) {
  posix::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw error_from_errno(errno, path);
  if (::fstat(file.get(), &info) != 0) throw error_from_errno(errno, path);
  if (S_ISDIR(info.st_mode)) throw error_from_errno(EISDIR, path);
  return file;
}

std::vector<std::uint8_t> read_open_file(const posix::Descriptor& file, const struct stat& info,
                                         const std::filesystem::path& path) {
  // Straight into the buffer, sized from the file; a file that grows meanwhile is read on.
  std::vector<std::uint8_t> data(S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) : 0);
  std::size_t filled = 0;
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const bool in_place = filled < data.size();
    std::uint8_t* const into = in_place ? data.data() + filled : chunk;
    const std::size_t room = in_place ? std::min<std::size_t>(data.size() - filled, std::size_t{1} << 30) : sizeof chunk;
    const ssize_t got = ::read(file.get(), into, room);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw error_from_errno(errno, path);
    }
    if (got == 0) break;
    if (in_place) {
      filled += static_cast<std::size_t>(got);
    } else {
      data.insert(data.end(), chunk, chunk + got);
      filled = data.size();
    }
  }
  data.resize(filled);
  return data;
}

#if defined(__linux__)
// A piece appended of at least this size is written past the page cache, in writes of at
// most direct_write_piece, from an address, at a file offset and in lengths that are
// multiples of direct_write_unit: the block size of nearly every disk. A disk of larger
// blocks refuses the writes, and the data goes through the cache.
constexpr std::size_t direct_write_minimum = std::size_t{4} << 20;
constexpr std::size_t direct_write_piece = std::size_t{8} << 20;
constexpr std::size_t direct_write_unit = 4096;

// Writes the leading whole blocks of `data` past the page cache (O_DIRECT), straight from its
// own pages to the disk, and leaves in `data` what is still to be written: the part after
// the last whole block, or more where the data is small, does not start on a block, or the
// file system refuses such writes. The file's offset must be a multiple of
// direct_write_unit. Copying a large output into the cache had cost more kernel time than
// anything else in an apply, most of it in touching fresh cache pages. Returns false, with
// errno set, when a write fails.
bool write_past_cache(int file, std::span<const std::uint8_t>& data) {
  if (data.size() < direct_write_minimum || reinterpret_cast<std::uintptr_t>(data.data()) % direct_write_unit != 0) {
    return true;
  }
  const int flags = ::fcntl(file, F_GETFL);
  if (flags == -1 || ::fcntl(file, F_SETFL, flags | O_DIRECT) != 0) return true;
  const std::size_t tail = data.size() % direct_write_unit;
  int error_number = 0;
  while (data.size() > tail) {
    const ssize_t written = ::write(file, data.data(), std::min(data.size() - tail, direct_write_piece));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EINVAL) error_number = errno;
    if (written <= 0) break;  // EINVAL: the file system refuses; the rest goes through the cache
    data = data.subspan(static_cast<std::size_t>(written));
    if (static_cast<std::size_t>(written) % direct_write_unit != 0) break;  // the rest starts off a block
  }
  if (::fcntl(file, F_SETFL, flags) != 0 && error_number == 0) error_number = errno;
  errno = error_number;
  return error_number == 0;
}
#endif

}  // namespace

std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path) {
  struct stat info {};
  const posix::Descriptor file = open_for_reading(path, info);
  return read_open_file(file, info, path);
}

FileContents::~FileContents() {
  if (mapping_ != nullptr) ::munmap(const_cast<std::uint8_t*>(mapping_), bytes_.size());
}

FileContents map_whole_file(const std::filesystem::path& path) {
  struct stat info {};
  const posix::Descriptor file = open_for_reading(path, info);

  const auto length = static_cast<std::size_t>(info.st_size);
  if (S_ISREG(info.st_mode) && length > 0) {
    void* const mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (mapped != MAP_FAILED) {
#if defined(MADV_POPULATE_READ)
      // Reads the whole file in now and maps it, where a plain mapping would fault in each
      // page on first use, and would end the process on a read error instead of failing.
      // EINVAL: a kernel older than 5.14, which maps pages on first use.
      if (::madvise(mapped, length, MADV_POPULATE_READ) != 0 && errno != EINVAL) {
        const int error_number = errno == EFAULT ? EIO : errno;
        ::munmap(mapped, length);
        throw error_from_errno(error_number, path);
      }
#endif
      return FileContents(FileContents::Mapped{}, static_cast<const std::uint8_t*>(mapped), length);
    }
  }
  // Not a regular file (a pipe, a device), empty, or a file system that cannot map it.
  return FileContents(read_open_file(file, info, path));
}

struct FileReplacement::Open {
  posix::Descriptor file;
  std::filesystem::path place;      // the file to replace: the target, or where its links lead
  std::filesystem::path temporary;  // the named temporary file, where no unnamed one could be had
  bool in_place = false;            // a device or a pipe, written as it is
  std::uint64_t written = 0;        // bytes appended so far
};

namespace {

// Where `path` leads once its links are followed, the last one too even when it leads
// nowhere yet: the file that a write through `path` would create or change.
std::filesystem::path followed(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::string link(static_cast<std::size_t>(info.st_size) + 1, '\0');
    const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
    if (length < 0 || static_cast<std::size_t>(length) >= link.size()) return path;
    link.resize(static_cast<std::size_t>(length));
    const std::filesystem::path leads_to(link);
    path = leads_to.is_absolute() ? leads_to : path.parent_path() / leads_to;
  }
  return path;  // a loop: opening it reports ELOOP
}

#if defined(O_TMPFILE)
// An unnamed file in `folder`, or -1 where the kernel or the file system has none, or the
// /proc path that links one in later is missing.
int unnamed_file_in(const std::filesystem::path& folder) {
  static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
  if (!linkable) return -1;
  const int file = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (file >= 0) return file;
  // EISDIR: a kernel without O_TMPFILE takes it for a folder opened for writing.
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return -1;
  return -2;
}

// Gives the unnamed `file` the name `place`, replacing what is there in one step. Returns 0
// or the errno of the failure; nothing is left named then.
int link_in(int file, const std::filesystem::path& place) {
  const std::string self = "/proc/self/fd/" + std::to_string(file);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, place.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != EEXIST) return errno;
  // Links never replace: a name of its own first, then a rename over the old file.
  for (int attempt = 0;; ++attempt) {
    const auto temporary = posix::temporary_sibling(place, "tmp");
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST && attempt < 10) continue;
      return errno;
    }
    if (::rename(temporary.c_str(), place.c_str()) == 0) return 0;
    const int error_number = errno;
    ::unlink(temporary.c_str());
    return error_number;
  }
}
#endif

}  // namespace

FileReplacement::FileReplacement(std::filesystem::path target) : target_(std::move(target)) {}

FileReplacement::~FileReplacement() {
  if (!file_) return;
  file_->file.reset();
  if (!file_->temporary.empty()) ::unlink(file_->temporary.c_str());
}

void FileReplacement::open() {
  // A write past the file-size limit must fail with EFBIG, not kill the process.
  static const bool size_signal_ignored = [] { return std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR; }();
  (void)size_signal_ignored;

  auto opened = std::make_unique<Open>();
  opened->place = followed(target_);
  struct stat place_info {};
  if (::stat(opened->place.c_str(), &place_info) == 0) {
    if (S_ISDIR(place_info.st_mode)) throw error_from_errno(EISDIR, target_);
    if (!S_ISREG(place_info.st_mode)) {
      // /dev/null, a terminal, a pipe someone reads: there is nothing to replace.
      opened->file.reset(::open(opened->place.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
      if (opened->file.get() < 0) throw error_from_errno(errno, target_);
      opened->in_place = true;
      file_ = std::move(opened);
      return;
    }
  } else if (errno != ENOENT) {
    throw error_from_errno(errno, target_);
  }

  const auto folder = opened->place.parent_path().empty() ? std::filesystem::path(".") : opened->place.parent_path();
  struct stat folder_info {};
  if (::stat(folder.c_str(), &folder_info) != 0) throw error_from_errno(errno, target_);
#if defined(O_TMPFILE)
  const int unnamed = unnamed_file_in(folder);
  if (unnamed == -2) throw error_from_errno(errno, target_);
  opened->file.reset(unnamed);
#endif
  if (opened->file.get() < 0) {
    // A file system without unnamed files: a hidden name, which only a process that dies
    // before its commit or drop leaves behind.
    opened->temporary = posix::temporary_sibling(opened->place, "tmp");
    opened->file.reset(::open(opened->temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (opened->file.get() < 0) {
      opened->temporary.clear();
      throw error_from_errno(errno, target_);
    }
  }
  file_ = std::move(opened);
}

void FileReplacement::append(std::span<const std::uint8_t> data) {
  if (!file_) open();
  Open& opened = *file_;
  const int file = opened.file.get();
  auto remaining = data;
#if defined(__linux__)
  // Not for a pipe, where O_DIRECT means packets that a reader may cut short.
  if (!opened.in_place && opened.written % direct_write_unit == 0 && !write_past_cache(file, remaining)) {
    throw error_from_errno(errno, target_);
  }
#endif
  // In pieces: one write of a whole large buffer was at times several times slower on Linux
  // (the kernel copying it into the page cache) than the same bytes written a piece at a time.
  constexpr std::size_t piece = std::size_t{1} << 20;
#if defined(__linux__)
  std::size_t sent_to_disk = data.size() - remaining.size();  // of data, what the disk was sent
#endif
  while (!remaining.empty()) {
    const ssize_t written = ::write(file, remaining.data(), std::min(remaining.size(), piece));
    if (written < 0) {
      if (errno == EINTR) continue;
      throw error_from_errno(errno, target_);
    }
    remaining = remaining.subspan(static_cast<std::size_t>(written));
#if defined(__linux__)
    // Starts the disk writes while later pieces are still being written, so that the fsync
    // of the commit waits only for the last of them. Only a hint: the fsync reports any
    // failure.
    constexpr std::size_t start_disk_writes_every = std::size_t{8} << 20;
    const std::size_t written_so_far = data.size() - remaining.size();
    if (!opened.in_place && (written_so_far - sent_to_disk >= start_disk_writes_every || remaining.empty())) {
      ::sync_file_range(file, static_cast<off_t>(opened.written + sent_to_disk),
                        static_cast<off_t>(written_so_far - sent_to_disk), SYNC_FILE_RANGE_WRITE);
      sent_to_disk = written_so_far;
    }
#endif
  }
  opened.written += data.size();
}

void FileReplacement::commit() {
  if (!file_) open();
  Open& opened = *file_;
  if (opened.in_place) {
    if (::close(opened.file.release()) != 0) throw error_from_errno(errno, target_);
    file_.reset();
    return;
  }
  // Keep the permissions of the file being replaced, as an in-place rewrite would.
  struct stat info {};
  if (::stat(opened.place.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    ::fchmod(opened.file.get(), info.st_mode & 07777);
  }
  if (::fsync(opened.file.get()) != 0) throw error_from_errno(errno, target_);
  // Only a file that holds every byte appended takes the target's place.
  if (::fstat(opened.file.get(), &info) != 0) throw error_from_errno(errno, target_);
  if (static_cast<std::uint64_t>(info.st_size) != opened.written) throw error_from_errno(EIO, target_);
  if (opened.temporary.empty()) {
#if defined(O_TMPFILE)
    if (const int error_number = link_in(opened.file.get(), opened.place); error_number != 0) {
      throw error_from_errno(error_number, target_);
    }
#endif
    if (::close(opened.file.release()) != 0) throw error_from_errno(errno, target_);
  } else {
    if (::close(opened.file.release()) != 0) throw error_from_errno(errno, target_);
    if (::rename(opened.temporary.c_str(), opened.place.c_str()) != 0) throw error_from_errno(errno, target_);
    opened.temporary.clear();
  }
  file_.reset();
}

}  // namespace platform
