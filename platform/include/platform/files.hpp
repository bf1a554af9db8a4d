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

std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// Reads the file whole, in binary. Throws FileError.
std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path);

// A new content for `target`, written in pieces to a temporary file beside it and put in its
// place in one step by commit(), once it is on disk. Until then `target` (if any) is
// untouched; without a commit, the temporary file is removed when the object goes.
// Throws FileError.
class FileReplacement {
 public:
  explicit FileReplacement(const std::filesystem::path& target);
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  void write(std::span<const std::uint8_t> piece);
  void commit();

  struct Open;  // what the system keeps for the file being written

 private:
  std::unique_ptr<Open> open_;
};

// The whole of `data` as the new content of `target`, as FileReplacement puts it there.
void replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> data);

}  // namespace platform
