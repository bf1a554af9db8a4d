#include "platform/read_only_file.hpp"

#include <algorithm>

namespace platform {

void ReadOnlyFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (whole_read_) {
    std::copy_n(whole_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return;
  }
  read_positioned(offset, out);
}

void ReadOnlyFile::read_whole(const std::function<std::size_t(std::span<std::uint8_t>)>& read_some) {
  std::vector<std::uint8_t> chunk(std::size_t{1} << 16);
  while (const std::size_t got = read_some(chunk)) whole_.insert(whole_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
  size_ = whole_.size();
  whole_read_ = true;
}

}  // namespace platform
