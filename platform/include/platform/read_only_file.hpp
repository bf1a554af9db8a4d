#pragma once
// A file read at positions of the caller's choosing, a window at a time, so that a file of
// any size is read without being held whole or mapped.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/files.hpp"

namespace platform {

// Thread-safe reads at any position of a file opened once. Its size is taken at the opening;
// a file cut short meanwhile, or a read error, fails the read that meets it with a FileError,
// never ends the process. On Windows the file stays open to being renamed or deleted, and
// shut to writers. Something that cannot be read at a position (a pipe, a terminal) is read
// whole at the opening instead. Throws FileError; a folder is refused.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::filesystem::path& path);
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  std::uint64_t size() const noexcept { return size_; }
  // Fills `out` with the bytes from `offset` on, which must lie within size().
  void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Lets the file go before the object does, so that it can be replaced; nothing is read
  // after.
  void close() noexcept;

 private:
  struct Open;  // the open file, as each system keeps it
  void read_positioned(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Reads all there is through `read_some`, which fills the start of its span and says how
  // much it filled, 0 at the end.
  void read_whole(const std::function<std::size_t(std::span<std::uint8_t>)>& read_some);
  std::filesystem::path path_;
  std::unique_ptr<Open> file_;
  std::vector<std::uint8_t> whole_;  // what could only be read whole
  bool whole_read_ = false;
  std::uint64_t size_ = 0;
};

}  // namespace platform
