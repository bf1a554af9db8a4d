#pragma once
// Whole-file reads and safe writes. Paths cross this seam as std::filesystem::path, made
// from UTF-8 text with path_from_utf8 so that Chinese names work on every platform.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

enum class FileErrorKind {
  not_found,  // the file, or the folder it should be in, does not exist
  other,      // access refused, read or write error, disk full, ...
};

class FileError : public std::runtime_error {
 public:
  FileError(FileErrorKind kind, const std::string& description)
      : std::runtime_error(description), kind_(kind) {}
  FileErrorKind kind() const noexcept { return kind_; }

 private:
  FileErrorKind kind_;
};

// On Windows another program (the game itself, a scanner) may hold a file open and so refuse
// a move, removal or replacement for a while: each is tried again until held_file_patience_ms
// have passed, and a file still held then fails with a description that names it and says
// what to do (held_file_advice).
inline constexpr int held_file_patience_ms = 10'000;
inline constexpr std::string_view held_file_advice = "文件正被其他程序占用，请关闭游戏或应用后重新运行本程序。";

std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// Reads the file whole, in binary. Throws FileError.
std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path);

// A file's whole content, held as read_whole_file reads it or mapped from the file.
class FileContents {
 public:
  FileContents() = default;
  explicit FileContents(std::vector<std::uint8_t> data) : owned_(std::move(data)), bytes_(owned_) {}
  FileContents(FileContents&& other) noexcept
      : owned_(std::move(other.owned_)),
        mapping_(std::exchange(other.mapping_, nullptr)),
        bytes_(mapping_ != nullptr ? other.bytes_ : std::span<const std::uint8_t>(owned_)) {
    other.bytes_ = {};
  }
  FileContents& operator=(FileContents&&) = delete;
  FileContents(const FileContents&) = delete;
  FileContents& operator=(const FileContents&) = delete;
  ~FileContents();

  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return bytes_.size(); }

 private:
  friend FileContents map_whole_file(const std::filesystem::path& path);
  struct Mapped {};
  FileContents(Mapped, const std::uint8_t* start, std::size_t length) : mapping_(start), bytes_(start, length) {}

  std::vector<std::uint8_t> owned_;
  const std::uint8_t* mapping_ = nullptr;  // the mapping, when the bytes are one
  std::span<const std::uint8_t> bytes_;
};

// The file's whole content, in binary, like read_whole_file, but not copied where the system
// can map it: on Linux a regular file is mapped and read in at once, so that a read error is
// reported here as by read_whole_file. The mapping shares the system's cache of the file, so
// no fresh memory is cleared and filled for it. Another program must then leave the file
// alone while its contents are held: a change would show in the bytes, and a file cut short
// meanwhile ends the process. Elsewhere, and for any file that cannot be mapped, the file is
// read. Throws FileError.
FileContents map_whole_file(const std::filesystem::path& path);

// A file written piece by piece to a temporary file beside `target`, and put in place of
// `target` in one step by commit(). Until then `target` (if any) is untouched; a replacement
// dropped before its commit, or whose commit fails, removes its temporary file. Where the
// system allows, the temporary file has no name until the commit links it in (Linux), or is
// marked for deletion until then (Windows), so that even a process that dies leaves nothing
// behind. A `target` that is a link has the file it leads to replaced; an existing regular
// file keeps its permission bits; a device or a pipe is written in place, never replaced; a
// folder is refused. The file is opened by the first append (or by commit, for an empty
// file). Throws FileError.
class FileReplacement {
 public:
  explicit FileReplacement(std::filesystem::path target);
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  // Writes `data` after what the earlier calls wrote.
  void append(std::span<const std::uint8_t> data);
  // Makes what was written durable and puts it in place of `target`.
  void commit();

 private:
  struct Open;  // the temporary file and how far it is written, as each system keeps them
  void open();

  std::filesystem::path target_;
  std::unique_ptr<Open> file_;  // from the first append until the commit
};

// Writes `data` in place of `target` as one FileReplacement. Throws FileError.
void replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> data);

}  // namespace platform
