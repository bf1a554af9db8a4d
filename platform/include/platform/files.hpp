#pragma once
// Whole-file reads and safe writes. Paths cross this seam as std::filesystem::path, made
// from UTF-8 text with path_from_utf8 so that Chinese names work on every platform.

#include <cstdint>
#include <filesystem>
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

// Writes `data` to a temporary file beside `target`, then puts it in place of `target` in
// one step. On failure the previous `target` (if any) is untouched and the temporary file
// is gone. Throws FileError.
void replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> data);

}  // namespace platform
