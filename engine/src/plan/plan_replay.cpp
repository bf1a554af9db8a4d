#include "plan_replay.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "match/byte_compare.hpp"
#include "hashing.hpp"
#include "prices.hpp"

namespace deltaforge::detail {
namespace {

// Repeats are found by the first bytes where a segment starts.
constexpr std::size_t key_length = 32;
// Shorter repeats hold too few triples to matter.
constexpr std::int64_t min_region = 64;
// A longer repeat is replayed in several turns.
constexpr std::int64_t max_region = std::int64_t{1} << 20;

std::uint64_t key_of(const std::uint8_t* at) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < key_length; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, at + i, 8);
    key = mix(key ^ word);
  }
  return key;
}

// The part of `segment` inside new positions [start, end); its length is 0 or less when
// there is none.
Segment clip(Segment segment, std::int64_t start, std::int64_t end) {
  if (segment.new_start < start) {
    const std::int64_t cut = start - segment.new_start;
    segment.new_start += cut;
    segment.old_start += cut;
    segment.length -= cut;
  }
  segment.length = std::min(segment.length, end - segment.new_start);
  return segment;
}

using SegmentIt = std::vector<Segment>::const_iterator;

// The first segment of `plan` that ends after `pos`.
SegmentIt first_ending_after(const std::vector<Segment>& plan, std::int64_t pos) {
  return std::upper_bound(plan.begin(), plan.end(), pos,
                          [](std::int64_t value, const Segment& segment) { return value < segment.new_end(); });
}

// What a plan leaves over new positions [start, end): bytes coded against a different old
// byte, and bytes no segment covers. Its triples are left out: a repeat's are expected to
// cost next to nothing.
Tally region_tally(ByteView old_data, ByteView new_data, const std::vector<Segment>& plan, std::int64_t start,
                   std::int64_t end) {
  Tally tally;
  std::int64_t covered = 0;
  for (auto it = first_ending_after(plan, start); it != plan.end() && it->new_start < end; ++it) {
    const Segment part = clip(*it, start, end);
    covered += part.length;
    tally.mismatches += static_cast<std::int64_t>(count_mismatches(
        new_data.data() + part.new_start, old_data.data() + part.old_start, static_cast<std::size_t>(part.length)));
  }
  tally.literals = end - start - covered;
  return tally;
}

}  // namespace

std::vector<Segment> replay_repeats(ByteView old_data, ByteView new_data, const std::vector<Segment>& plan) {
  const auto new_size = static_cast<std::int64_t>(new_data.size());
  // Each attempt compares and costs its repeat; this bounds their sum, whatever the data.
  std::int64_t budget = 4 * new_size + (std::int64_t{64} << 20);
  std::unordered_map<std::uint64_t, std::int64_t> first_start;  // key -> new position
  std::vector<Segment> out;
  out.reserve(plan.size());
  std::int64_t done = 0;  // new position up to which `out` is final
  bool replayed_any = false;
  for (std::size_t j = 0; j < plan.size();) {
    const Segment segment = clip(plan[j], done, std::numeric_limits<std::int64_t>::max());
    if (segment.length <= 0) {
      ++j;
      continue;
    }
    const std::int64_t pos = segment.new_start;
    if (pos + static_cast<std::int64_t>(key_length) <= new_size && budget > 0) {
      const auto [earlier, first] = first_start.try_emplace(key_of(new_data.data() + pos), pos);
      if (!first) {
        const std::int64_t from = earlier->second;
        // The repeat stops where the earlier copy would reach into this one.
        auto length = static_cast<std::int64_t>(common_prefix(
            new_data.data() + from, new_data.data() + pos, static_cast<std::size_t>(std::min({pos - from, new_size - pos, max_region}))));
        budget -= length;
        // A segment of the earlier plan that runs on past the repeat is left out: the repeat
        // then ends where that segment begins.
        const auto replay_begin = first_ending_after(out, from);
        auto replay_end = first_ending_after(out, from + length - 1);
        std::int64_t end = from + length;
        if (replay_end != out.end() && replay_end->new_start < end && replay_end->new_end() > end) {
          end = std::max(from, replay_end->new_start);
        } else if (replay_end != out.end() && replay_end->new_start < end) {
          ++replay_end;
        }
        length = end - from;
        // Only an earlier plan of several triples there is worth repeating.
        if (length >= min_region && replay_end - replay_begin >= 2) {
          budget -= 2 * length;
          const Tally replayed = region_tally(old_data, new_data, out, from, from + length);
          const Tally current = region_tally(old_data, new_data, plan, pos, pos + length);
          if (replayed.no_dearer_than(current)) {
            std::vector<Segment> copies;
            for (auto it = replay_begin; it != out.end() && it->new_start < from + length; ++it) {
              Segment copy = clip(*it, from, from + length);
              copy.new_start += pos - from;
              copies.push_back(copy);
            }
            out.insert(out.end(), copies.begin(), copies.end());
            done = pos + length;
            replayed_any = true;
            continue;
          }
        }
      }
    }
    out.push_back(segment);
    done = segment.new_end();
    ++j;
  }

  if (!replayed_any) return {};
  std::vector<Segment> joined = join_continuing(out);
  if (joined == plan) return {};
  return joined;
}

}  // namespace deltaforge::detail
