#include "seek_settling.hpp"

#include <algorithm>

#include "match/byte_compare.hpp"
#include "parallel.hpp"

namespace deltaforge::detail {
namespace {

// Where neither a seek of zero nor one of the literal's length fits, the nearest place within
// this many bytes either way of the zero seek, if nearer than the segment's own: a literal
// that replaced a few more or fewer old bytes than its own length. Its seek codes in a byte
// or two where a far one costs several.
constexpr std::int64_t small_seek_reach = 512;
// A place is first tried on this many bytes at the segment's start, which rules out nearly
// every place that does not fit after a few bytes.
constexpr std::int64_t head_length = 64;
// In data of one repeated pattern many places pass that test and may each fail only near the
// segment's end. A segment tries as many places whole as come to whole_try_bytes of its
// bytes, and at least min_whole_tries: a long segment tries few, and the work stays within a
// few passes over the new file.
constexpr std::int64_t whole_try_bytes = std::int64_t{1} << 14;
constexpr std::int64_t min_whole_tries = 4;

// Moves `segment` as settle_seeks does, given the segment before it as settled.
void settle_one(ByteView old_data, ByteView new_data, const Segment& before, Segment& segment) {
  const auto old_size = static_cast<std::int64_t>(old_data.size());
  const std::int64_t resume = before.old_start + before.length;  // the place of a zero seek
  const std::int64_t gap = segment.new_start - before.new_end();
  const std::int64_t seek = segment.old_start - resume;
  if (seek == 0 || seek == gap) return;

  // How many of the segment's first `length` bytes differ from old bytes at `place`,
  // counted no further than `limit` + 1.
  const auto mismatches = [&](std::int64_t place, std::int64_t length, std::int64_t limit) {
    return static_cast<std::int64_t>(count_mismatches(new_data.data() + segment.new_start, old_data.data() + place,
                                                      static_cast<std::size_t>(length), static_cast<std::size_t>(limit)));
  };
  const std::int64_t head = std::min(segment.length, head_length);
  const std::int64_t head_mismatches = mismatches(segment.old_start, head, head);
  std::int64_t all_mismatches = -1;  // counted once a place passes the head
  const std::int64_t max_whole_tries = std::max(min_whole_tries, whole_try_bytes / std::max<std::int64_t>(segment.length, 1));
  std::int64_t whole_tries = 0;
  const auto fits = [&](std::int64_t place) {
    if (place < 0 || place + segment.length > old_size || whole_tries == max_whole_tries ||
        mismatches(place, head, head_mismatches) > head_mismatches) {
      return false;
    }
    if (all_mismatches < 0) {
      all_mismatches = mismatches(segment.old_start, segment.length, segment.length);
    }
    ++whole_tries;
    return mismatches(place, segment.length, all_mismatches) <= all_mismatches;
  };
  std::int64_t found = -1;
  if (fits(resume)) {
    found = resume;
  } else if (gap != 0 && fits(resume + gap)) {
    found = resume + gap;
  } else {
    const std::int64_t farthest = std::min(small_seek_reach, std::max(seek, -seek) - 1);
    for (std::int64_t distance = 1; distance <= farthest && found < 0 && whole_tries < max_whole_tries; ++distance) {
      for (const std::int64_t place : {resume + distance, resume - distance}) {
        if (place != resume + gap && fits(place)) {
          found = place;
          break;
        }
      }
    }
  }
  if (found >= 0) segment.old_start = found;
}

// Plans of at least twice this many segments are settled in parts of about as many, side by side.
constexpr std::size_t part_size = 1024;

}  // namespace

std::vector<Segment> settle_seeks(ByteView old_data, ByteView new_data, const std::vector<Segment>& plan,
                                  unsigned threads) {
  if (plan.size() < 2) return {};
  std::vector<Segment> settled = plan;
  // A segment's place depends on the one before it as settled. The parts are settled side by
  // side, each from the segment before it as planned. Then, part by part, the segments from a
  // part's start are settled again from what the part before came to, until one comes out as
  // it did: the rest of the part follows from it as before. So the plan comes out as one pass
  // in order would leave it.
  const std::size_t parts = threads > 1 ? std::max<std::size_t>(1, plan.size() / part_size) : 1;
  const auto part_start = [&](std::size_t part) { return std::max<std::size_t>(1, plan.size() * part / parts); };
  parallel_for(parts, threads, [&](std::size_t part) {
    Segment before = plan[part_start(part) - 1];
    for (std::size_t i = part_start(part); i < part_start(part + 1); ++i) {
      settle_one(old_data, new_data, before, settled[i]);
      before = settled[i];
    }
  });
  std::size_t i = 1;
  for (std::size_t part = 1; part < parts; ++part) {
    for (i = std::max(i, part_start(part)); i < settled.size(); ++i) {
      Segment again = plan[i];
      settle_one(old_data, new_data, settled[i - 1], again);
      if (again == settled[i]) break;
      settled[i] = again;
    }
  }
  if (settled == plan) return {};
  return join_continuing(settled);
}

}  // namespace deltaforge::detail
