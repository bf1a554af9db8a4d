#pragma once
// Where the old bytes that long matches left unused can be found again: the search behind
// the second matching pass.

#include <cstdint>
#include <memory>
#include <vector>

#include "deltaforge/delta.hpp"

namespace deltaforge::detail {

struct MatchCandidate {
  std::int64_t old_pos = 0;
  std::int64_t length = 0;
};

// A run of the old file: old[start, start + length).
struct OldRun {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

class MatchIndex {
 public:
  virtual ~MatchIndex() = default;
  // The longest prefix of `needle` found inside one indexed run of the old file, or a
  // length of 0 when none reaches `min_length` bytes (min_length >= 8, and no less than the
  // index was built to find). Comparisons stop after `limit` bytes.
  virtual MatchCandidate longest_match(ByteView needle, std::size_t limit, std::size_t min_length) const = 0;
  // Whether positions are held in 64 bits.
  virtual bool wide_positions() const = 0;
};

// Indexes the given runs of the old file (sorted, disjoint) for matches of at least
// `shortest` bytes, with whichever index suits the memory at hand (see the definition).
std::unique_ptr<MatchIndex> build_match_index(ByteView old_data, std::size_t new_size, const std::vector<OldRun>& runs,
                                              std::size_t shortest, std::size_t wide_threshold, unsigned threads);

}  // namespace deltaforge::detail
