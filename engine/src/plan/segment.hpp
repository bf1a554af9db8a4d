#pragma once
// The plan's vocabulary. A plan is how the new file is rebuilt: segments in increasing,
// non-overlapping order of new position, each inside the old file; the new bytes between
// them are literal.

#include <cstdint>
#include <vector>

namespace deltaforge::detail {

// Segment: one stretch of the plan, new[new_start, new_start + length) coded as its
// difference to old[old_start, ...). Its alignment is offset(): old position minus new.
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

}  // namespace deltaforge::detail
