#pragma once
// FilePair: the old and the new file seen together, with the byte comparisons every stage
// of the matcher makes between them. An alignment is an offset from a new position to its
// old one (old = new + offset).

#include <algorithm>
#include <cstdint>

#include "byte_compare.hpp"
#include "deltaforge/delta.hpp"

namespace deltaforge::detail {

class FilePair {
 public:
  FilePair(ByteView old_data, ByteView new_data)
      : old_(old_data), new_(new_data), old_size_(static_cast<std::int64_t>(old_data.size())) {}

  const std::uint8_t* new_at(std::int64_t pos) const { return new_.data() + pos; }
  const std::uint8_t* old_at(std::int64_t pos) const { return old_.data() + pos; }
  std::int64_t old_size() const { return old_size_; }
  std::int64_t new_size() const { return static_cast<std::int64_t>(new_.size()); }

  bool matches(std::int64_t new_pos, std::int64_t offset) const {
    const std::int64_t old_pos = new_pos + offset;
    return old_pos >= 0 && old_pos < old_size_ && new_[static_cast<std::size_t>(new_pos)] == old_[static_cast<std::size_t>(old_pos)];
  }

  // Bytes from new[pos] on that equal old[pos + offset] on, without a break, before `end`.
  std::int64_t exact_run(std::int64_t pos, std::int64_t offset, std::int64_t end) const {
    const std::int64_t old_pos = pos + offset;
    if (old_pos < 0 || old_pos >= old_size_ || pos >= end) return 0;
    const auto limit = static_cast<std::size_t>(std::min(end - pos, old_size_ - old_pos));
    return static_cast<std::int64_t>(common_prefix(new_at(pos), old_at(old_pos), limit));
  }

  // Bytes just before new[pos] that equal their old byte at `offset`, back to `floor`.
  std::int64_t exact_run_back(std::int64_t pos, std::int64_t offset, std::int64_t floor) const {
    std::int64_t back = 0;
    while (pos - back > floor && matches(pos - back - 1, offset)) ++back;
    return back;
  }

  // How many of new[from, to) equal their byte at `offset` in the old file.
  std::int64_t count_matches(std::int64_t from, std::int64_t to, std::int64_t offset) const {
    from = std::max(from, -offset);
    to = std::min(to, old_size_ - offset);
    std::int64_t count = 0;
    for (std::int64_t i = from; i < to; ++i) {
      count += new_[static_cast<std::size_t>(i)] == old_[static_cast<std::size_t>(i + offset)];
    }
    return count;
  }

 private:
  ByteView old_;
  ByteView new_;
  std::int64_t old_size_;  // old_.size(), signed as positions are
};

}  // namespace deltaforge::detail
