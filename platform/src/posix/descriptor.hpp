#pragma once
// Pieces the POSIX sources share: an owned file descriptor, and temporary names.

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.hpp"

namespace platform::posix {

// Closes its descriptor when it goes out of scope, unless released first.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A hidden name beside `target` for a file that is being written before it takes target's
// place: ".<name>.<random>.<suffix>".
inline std::filesystem::path temporary_sibling(const std::filesystem::path& target, std::string_view suffix) {
  static std::mt19937_64 generator{std::random_device{}()};
  const auto tag = std::to_string(generator() % 1000000000ULL);
  // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict on chained operator+.
  std::string name = ".";
  name.append(path_to_utf8(target.filename())).append(".").append(tag).append(".").append(suffix);
  return target.parent_path() / path_from_utf8(name);
}

}  // namespace platform::posix
