#pragma once
// Chooses how the new file is rebuilt: which stretches are coded as differences against an
// aligned stretch of the old file, and (by omission) which bytes come as literal extra.

#include <cstdint>
#include <functional>
#include <vector>

#include "deltaforge/delta.hpp"
#include "match_index.hpp"

namespace deltaforge::detail {

// new[new_start, new_start + length) is coded as its difference to old[old_start, ...).
struct Segment {
  std::int64_t new_start = 0;
  std::int64_t old_start = 0;
  std::int64_t length = 0;

  std::int64_t new_end() const { return new_start + length; }
  std::int64_t offset() const { return old_start - new_start; }
  bool operator==(const Segment&) const = default;
};

// `segments` (in order of new position) with each one that continues the one before it, in
// the same alignment, joined to it.
inline std::vector<Segment> join_continuing(const std::vector<Segment>& segments) {
  std::vector<Segment> joined;
  joined.reserve(segments.size());
  for (const Segment& segment : segments) {
    if (!joined.empty() && joined.back().new_end() == segment.new_start && joined.back().offset() == segment.offset()) {
      joined.back().length += segment.length;
    } else {
      joined.push_back(segment);
    }
  }
  return joined;
}

struct MatchSettings {
  unsigned threads = 1;
  std::size_t wide_index_threshold = std::size_t{1} << 31;
  // How many matching bytes one mismatching byte outweighs when a stretch is extended.
  std::int64_t mismatch_weight = 1;
  std::function<void(double)> progress;
};

// The mismatch weight that suits `new_data`, from what its bytes cost as literals: 1 to
// max_mismatch_weight.
inline constexpr std::int64_t max_mismatch_weight = 4;
std::int64_t literal_weight(ByteView new_data, unsigned threads);

// Segments in increasing, non-overlapping order of new position, each inside the old file.
std::vector<Segment> plan_segments(ByteView old_data, ByteView new_data, const MatchSettings& settings);

}  // namespace deltaforge::detail
