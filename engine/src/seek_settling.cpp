/*
 * Walks a plan once, in order, and moves a segment's old position to where the segment before it
 * left off, or to that place plus the literal gap, when this adds no mismatches. Each step reads
 * its predecessor as already settled, so one move can lead to the next.
 */
#include "seek_settling.hpp"

#include <array>

#include "byte_compare.hpp"

namespace deltaforge::detail {
namespace {

// How many of new[new_start, new_start + length) differ from old[old_start, ...), counting
// no further than `limit` + 1.
std::int64_t mismatches(ByteView old_data, ByteView new_data, std::int64_t new_start, std::int64_t old_start,
                        std::int64_t length, std::int64_t limit) {
  std::int64_t count = 0;
  for (std::int64_t pos = 0; pos < length && count <= limit;) {
    pos += static_cast<std::int64_t>(common_prefix(new_data.data() + new_start + pos, old_data.data() + old_start + pos,
                                                   static_cast<std::size_t>(length - pos)));
    if (pos < length) {
      ++count;
      ++pos;
    }
  }
  return count;
}

}  // namespace

std::vector<Segment> settle_seeks(ByteView old_data, ByteView new_data, const std::vector<Segment>& plan) {
  const auto old_size = static_cast<std::int64_t>(old_data.size());
  std::vector<Segment> settled = plan;
  bool moved = false;
  for (std::size_t i = 1; i < settled.size(); ++i) {
    const Segment& before = settled[i - 1];
    Segment& segment = settled[i];
    const std::int64_t gap = segment.new_start - before.new_end();
    // With the segment before coding new 0 to 50 from old 100, and this one starting at new 60,
    // the gap is 10 and the places are 150 and 160.
    const std::array<std::int64_t, 2> places{before.old_start + before.length, before.old_start + before.length + gap};
    bool settled_already = false;
    for (const std::int64_t place : places) settled_already = settled_already || place == segment.old_start;
    if (settled_already) continue;
    std::int64_t best = mismatches(old_data, new_data, segment.new_start, segment.old_start, segment.length, segment.length);
    for (const std::int64_t place : places) {
      if (place < 0 || place + segment.length > old_size) continue;
      // A tie is enough to move, and the first place that fits wins, so the zero seek is
      // preferred. The limit ends the count once a place has lost.
      if (mismatches(old_data, new_data, segment.new_start, place, segment.length, best) <= best) {
        segment.old_start = place;
        moved = true;
        break;
      }
    }
  }
  if (!moved) return {};
  return join_continuing(settled);
}

}  // namespace deltaforge::detail
