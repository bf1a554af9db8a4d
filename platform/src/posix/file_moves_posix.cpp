/*
 * Tests what a path leads to, and moves or deletes single files. Failures become FileError through
 * one errno mapping, except in is_directory, which answers false. A move tries a plain rename
 * first and copies only when the two paths lie on different file systems; the source is unlinked
 * last, once the copy is synced and renamed into place.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_moves.hpp"
#include "platform/files.hpp"
#include "descriptor.hpp"
#include "system_error_text.hpp"

namespace platform {
namespace {

// Only ENOENT counts as not_found; for a move that can also mean the destination's folder is
// missing.
FileErrorKind kind_of(int error_number) {
  return error_number == ENOENT ? FileErrorKind::not_found : FileErrorKind::other;
}

FileError move_error(int error_number, const std::filesystem::path& from,
                     const std::filesystem::path& to) {
  return FileError(kind_of(error_number), "无法将 '" + path_to_utf8(from) + "' 移动为 '" +
                                              path_to_utf8(to) + "'：" +
                                              errno_description(error_number));
}

// Copies `from` into a new file `temporary`. Returns 0, or the errno of the first failure
// (the partial copy is then removed).
int copy_contents(const std::filesystem::path& from, const std::filesystem::path& temporary) {
  posix::Descriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return errno;
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) return errno;
  // Opening a folder read-only succeeds, so the type has to be checked here.
  if (!S_ISREG(info.st_mode)) return EISDIR;

  // O_EXCL fails on a name already taken, and that return skips the unlink because the file is not
  // ours. The mask drops the type bits: 0100644 becomes 0644.
  posix::Descriptor copy(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                info.st_mode & 07777));
  if (copy.get() < 0) return errno;
  // Takes errno by value, before close and unlink can overwrite it.
  auto fail = [&](int error_number) {
    ::close(copy.release());
    ::unlink(temporary.c_str());
    return error_number;
  };

  std::vector<char> chunk(1 << 20);
  for (;;) {
    const ssize_t got = ::read(source.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (got == 0) break;
    const char* next = chunk.data();
    auto left = static_cast<std::size_t>(got);
    // A write may take less than asked: if 4096 of 1048576 bytes go out, the next one starts 4096
    // further on with 1044480 left.
    while (left > 0) {
      const ssize_t written = ::write(copy.get(), next, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      next += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  if (::fsync(copy.get()) != 0) return fail(errno);
  // Released first, so the destructor cannot close the same number twice; a write error may
  // surface only here.
  if (::close(copy.release()) != 0) {
    const int error_number = errno;
    ::unlink(temporary.c_str());
    return error_number;
  }
  return 0;
}

}  // namespace

// Uses lstat, so a link that leads nowhere still exists. ENOTDIR means a parent is not a folder,
// so nothing can be there.
bool entry_exists(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  const int error_number = errno;
  if (error_number == ENOENT || error_number == ENOTDIR) return false;
  throw FileError(kind_of(error_number),
                  "无法访问 '" + path_to_utf8(path) + "'：" + errno_description(error_number));
}

bool is_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Follows links, unlike entry_exists: a dangling link is absent here, and a loop of links is
// other.
EntryKind entry_kind(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int error_number = errno;
    if (error_number == ENOENT || error_number == ENOTDIR) return EntryKind::absent;
    if (error_number == ELOOP) return EntryKind::other;
    throw FileError(kind_of(error_number),
                    "无法访问 '" + path_to_utf8(path) + "'：" + errno_description(error_number));
  }
  if (S_ISREG(info.st_mode)) return EntryKind::regular_file;
  if (S_ISDIR(info.st_mode)) return EntryKind::folder;
  return EntryKind::other;
}

void move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) throw move_error(errno, from, to);

  // Across file systems: copy beside the destination, put the copy in place in one step,
  // and only then give up the source, so a failure never leaves half a file under `to`.
  const auto temporary = posix::temporary_sibling(to, "moving");
  if (const int error_number = copy_contents(from, temporary); error_number != 0) {
    throw move_error(error_number, from, to);
  }
  // Both names share a folder, so this rename does not have to cross file systems.
  if (::rename(temporary.c_str(), to.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temporary.c_str());
    throw move_error(error_number, from, to);
  }
  if (::unlink(from.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(to.c_str());  // a move that cannot drop its source did not happen
    throw move_error(error_number, from, to);
  }
}

// Removes a link itself, not what it leads to; a missing path throws not_found.
void remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return;
  const int error_number = errno;
  throw FileError(kind_of(error_number),
                  "无法删除 '" + path_to_utf8(path) + "'：" + errno_description(error_number));
}

}  // namespace platform
