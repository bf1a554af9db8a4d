#include "literal_cover.hpp"

#include <algorithm>

#include "byte_compare.hpp"
#include "parallel.hpp"

namespace deltaforge::detail {
namespace {

// Pieces are found by the hash of their first `window` bytes.
constexpr std::size_t window = 8;
constexpr std::uint64_t multiplier = 0x100000001B3ULL;
constexpr std::uint64_t leading_power = [] {
  std::uint64_t power = 1;
  for (std::size_t i = 1; i < window; ++i) power *= multiplier;
  return power;
}();
// A bit per hash bucket, to pass over most old positions without a search.
constexpr unsigned filter_bits = 20;

std::uint64_t hash_of(const std::uint8_t* at) {
  std::uint64_t hash = 0;
  for (std::size_t i = 0; i < window; ++i) hash = hash * multiplier + at[i];
  return hash;
}

std::size_t bucket_of(std::uint64_t hash) { return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ULL) >> (64 - filter_bits)); }

// A window of new bytes that lies inside a literal stretch.
struct Needle {
  std::uint64_t hash;
  std::int64_t new_pos;
  std::int64_t stretch_end;
};

struct Cover {
  std::int64_t length = 0;
  std::int64_t old_start = 0;
};

// After its exact part, a piece goes on over the rest of its stretch while matching bytes
// outnumber mismatching ones, each of which costs about as much as this many matching
// bytes save (the bytes then go as differences instead of literals).
constexpr std::int64_t mismatch_cost = 2;

std::int64_t reach_beyond(ByteView old_data, ByteView new_data, std::int64_t new_pos, std::int64_t old_pos,
                          std::int64_t end) {
  const std::int64_t room = std::min(end - new_pos, static_cast<std::int64_t>(old_data.size()) - old_pos);
  std::int64_t score = 0;
  std::int64_t best_score = 0;
  std::int64_t best = 0;
  for (std::int64_t i = 0; i < room; ++i) {
    const bool same = new_data[static_cast<std::size_t>(new_pos + i)] == old_data[static_cast<std::size_t>(old_pos + i)];
    score += same ? 1 : -mismatch_cost;
    if (score > best_score) {
      best_score = score;
      best = i + 1;
    } else if (score < best_score - 32) {
      break;
    }
  }
  return best;
}

// The longer match wins; of equal ones, the first in the old file. A total order, so the
// result does not depend on how the old file was shared out among threads.
void keep_better(Cover& best, const Cover& found) {
  if (found.length > best.length || (found.length == best.length && found.length > 0 && found.old_start < best.old_start)) {
    best = found;
  }
}

struct Stretch {
  std::int64_t start;
  std::int64_t end;
};

std::vector<Stretch> literal_stretches(const std::vector<Segment>& plan, std::int64_t new_size) {
  std::vector<Stretch> stretches;
  std::int64_t cursor = 0;
  for (const Segment& segment : plan) {
    if (segment.new_start > cursor) stretches.push_back({cursor, segment.new_start});
    cursor = segment.new_end();
  }
  if (new_size > cursor) stretches.push_back({cursor, new_size});
  return stretches;
}

// Windows of a single repeated byte are left out, as they would match all through any run
// in the old file; a window that recurs keeps its first few needles (the same change often
// lands in several copies of one piece of code).
std::vector<Needle> needles_in(ByteView new_data, const std::vector<Stretch>& stretches) {
  std::vector<Needle> needles;
  for (const Stretch& stretch : stretches) {
    for (std::int64_t pos = stretch.start; pos + static_cast<std::int64_t>(window) <= stretch.end; ++pos) {
      const std::uint8_t* at = new_data.data() + pos;
      if (std::all_of(at + 1, at + window, [&](std::uint8_t byte) { return byte == at[0]; })) continue;
      needles.push_back({hash_of(at), pos, stretch.end});
    }
  }
  constexpr std::size_t max_same = 32;
  std::stable_sort(needles.begin(), needles.end(), [](const Needle& a, const Needle& b) { return a.hash < b.hash; });
  std::vector<Needle> kept;
  for (std::size_t i = 0; i < needles.size(); ++i) {
    if (i < max_same || needles[i - max_same].hash != needles[i].hash) kept.push_back(needles[i]);
  }
  return kept;
}

}  // namespace

std::vector<Segment> cover_literals(ByteView old_data, ByteView new_data, const std::vector<Segment>& plan,
                                    unsigned threads) {
  const auto new_size = static_cast<std::int64_t>(new_data.size());
  const std::vector<Stretch> stretches = literal_stretches(plan, new_size);
  std::int64_t literal = 0;
  for (const Stretch& stretch : stretches) literal += stretch.end - stretch.start;
  if (literal == 0 || literal > max_literal || old_data.size() < window) return {};

  const std::vector<Needle> needles = needles_in(new_data, stretches);
  if (needles.empty()) return {};
  std::vector<std::uint64_t> filter((std::size_t{1} << filter_bits) / 64, 0);
  for (const Needle& needle : needles) filter[bucket_of(needle.hash) / 64] |= std::uint64_t{1} << (bucket_of(needle.hash) % 64);

  // Each thread rolls the hash over its share of the old file and keeps, for each needle,
  // the longest exact match it saw.
  const std::size_t starts = old_data.size() - window + 1;
  const unsigned shares = std::max(1U, threads);
  std::vector<std::vector<Cover>> found(shares, std::vector<Cover>(needles.size()));
  parallel_for(shares, shares, [&](std::size_t share) {
    const std::size_t from = starts * share / shares;
    const std::size_t to = starts * (share + 1) / shares;
    if (from >= to) return;
    std::vector<Cover>& best = found[share];
    std::uint64_t hash = hash_of(old_data.data() + from);
    for (std::size_t pos = from;; ++pos) {
      const std::size_t bucket = bucket_of(hash);
      if ((filter[bucket / 64] >> (bucket % 64) & 1U) != 0) {
        auto match = std::lower_bound(needles.begin(), needles.end(), hash,
                                      [](const Needle& needle, std::uint64_t value) { return needle.hash < value; });
        for (; match != needles.end() && match->hash == hash; ++match) {
          const auto limit = static_cast<std::size_t>(
              std::min(match->stretch_end - match->new_pos, static_cast<std::int64_t>(old_data.size() - pos)));
          const auto length = static_cast<std::int64_t>(
              common_prefix(new_data.data() + match->new_pos, old_data.data() + pos, limit));
          if (length >= static_cast<std::int64_t>(window)) {
            keep_better(best[static_cast<std::size_t>(match - needles.begin())], {length, static_cast<std::int64_t>(pos)});
          }
        }
      }
      if (pos + 1 == to) break;
      hash = (hash - old_data[pos] * leading_power) * multiplier + old_data[pos + window];
    }
  });

  // The best piece starting at each literal position that has one.
  struct Found {
    std::int64_t new_pos;
    std::int64_t stretch_end;
    Cover cover;
  };
  std::vector<Found> at_position;
  for (std::size_t i = 0; i < needles.size(); ++i) {
    Cover best;
    for (const auto& share : found) keep_better(best, share[i]);
    if (best.length >= min_cover) at_position.push_back({needles[i].new_pos, needles[i].stretch_end, best});
  }
  if (at_position.empty()) return {};
  std::sort(at_position.begin(), at_position.end(), [](const Found& a, const Found& b) { return a.new_pos < b.new_pos; });

  // Left to right, the piece found at the first position that has one, then on past it.
  std::vector<Segment> pieces;
  std::int64_t covered_to = 0;
  for (const Found& piece : at_position) {
    if (piece.new_pos < covered_to) continue;
    const std::int64_t exact_end = piece.new_pos + piece.cover.length;
    const std::int64_t length = piece.cover.length + reach_beyond(old_data, new_data, exact_end,
                                                                  piece.cover.old_start + piece.cover.length, piece.stretch_end);
    pieces.push_back({piece.new_pos, piece.cover.old_start, length});
    covered_to = piece.new_pos + length;
  }

  std::vector<Segment> merged;
  merged.reserve(plan.size() + pieces.size());
  std::merge(plan.begin(), plan.end(), pieces.begin(), pieces.end(), std::back_inserter(merged),
             [](const Segment& a, const Segment& b) { return a.new_start < b.new_start; });
  return merged;
}

}  // namespace deltaforge::detail
