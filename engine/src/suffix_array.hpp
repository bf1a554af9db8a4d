#pragma once
// Sorted suffixes of the parts of the old file that long matches did not already use, and
// the longest-match search over them.

#include <cstdint>
#include <memory>
#include <vector>

#include "deltaforge/delta.hpp"

namespace deltaforge::detail {

struct MatchCandidate {
  std::int64_t old_pos = 0;
  std::int64_t length = 0;
};

// A stretch of the old file: [start, start + length).
struct OldRun {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

class SuffixIndex {
 public:
  virtual ~SuffixIndex() = default;
  // The longest prefix of `needle` found inside one indexed run of the old file, or a
  // length of 0 when none reaches `min_length` bytes (min_length >= 8). Comparisons stop
  // after `limit` bytes, so one search costs O(limit * log n) whatever the data.
  virtual MatchCandidate longest_match(ByteView needle, std::size_t limit, std::size_t min_length) const = 0;
  // Whether positions are held in 64 bits (the indexed bytes reach `wide_threshold`).
  virtual bool wide_positions() const = 0;
};

// Indexes the given runs of the old file (sorted, disjoint).
std::unique_ptr<SuffixIndex> build_suffix_index(ByteView old_data, const std::vector<OldRun>& runs,
                                                std::size_t wide_threshold, unsigned threads);

}  // namespace deltaforge::detail
