#pragma once
// Sorted suffixes of the old file, and the longest-match search over them.

#include <cstdint>
#include <memory>

#include "deltaforge/delta.hpp"

namespace deltaforge::detail {

struct MatchCandidate {
  std::int64_t old_pos = 0;
  std::int64_t length = 0;
};

class SuffixIndex {
 public:
  virtual ~SuffixIndex() = default;
  // The longest prefix of `needle` found anywhere in the old data. Comparisons stop after
  // `limit` bytes, so one search costs O(limit * log n) whatever the data.
  virtual MatchCandidate longest_match(ByteView needle, std::size_t limit) const = 0;
};

// 32-bit positions below `wide_threshold` bytes of old data (half the memory), 64-bit above.
std::unique_ptr<SuffixIndex> build_suffix_index(ByteView old_data, std::size_t wide_threshold);

}  // namespace deltaforge::detail
