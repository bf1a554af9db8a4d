#include "literal_cover.hpp"

#include <algorithm>

#include "match/byte_compare.hpp"
#include "hashing.hpp"
#include "parallel.hpp"

namespace deltaforge::detail {
namespace {

// Pieces are found by the hash of their first `window` bytes.
constexpr std::size_t window = 8;
using WindowHash = RollingHash<window>;
// A bit per hash bucket, to pass over most old positions without a search.
constexpr unsigned filter_bits = 20;

BitFilter::Mark bucket_of(const BitFilter& filter, std::uint64_t hash) { return filter.mark(mix(hash)); }

// An exact match found in the old file.
struct Cover {
  std::int64_t length = 0;
  std::int64_t old_start = 0;
  std::int64_t new_start = 0;
};

// After its exact part, a piece goes on over the rest of its range while its matching bytes
// outweigh its mismatching ones, by the mismatch weight (the bytes then go as differences
// instead of literals).
std::int64_t reach_beyond(ByteView old_data, ByteView new_data, std::int64_t new_pos, std::int64_t old_pos,
                          std::int64_t end, std::int64_t mismatch_weight) {
  const std::int64_t room = std::min(end - new_pos, static_cast<std::int64_t>(old_data.size()) - old_pos);
  std::int64_t score = 0;
  std::int64_t best_score = 0;
  std::int64_t best = 0;
  for (std::int64_t i = 0; i < room; ++i) {
    const bool same = new_data[static_cast<std::size_t>(new_pos + i)] == old_data[static_cast<std::size_t>(old_pos + i)];
    score += same ? 1 : -mismatch_weight;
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

// LiteralRange: new[start, end), bytes the plan leaves literal.
struct LiteralRange {
  std::int64_t start;
  std::int64_t end;
};

std::vector<LiteralRange> literal_ranges(const std::vector<Segment>& plan, std::int64_t new_size) {
  std::vector<LiteralRange> ranges;
  std::int64_t cursor = 0;
  for (const Segment& segment : plan) {
    if (segment.new_start > cursor) ranges.push_back({cursor, segment.new_start});
    cursor = segment.new_end();
  }
  if (new_size > cursor) ranges.push_back({cursor, new_size});
  return ranges;
}

// A window of new bytes that lies inside a literal range, or starts a little before one
// and reaches into it.
struct Needle {
  std::uint64_t hash;
  std::int64_t new_pos;
  std::size_t range;  // index in the ranges
};

// Windows of a single repeated byte are left out, as they would match all through any run
// in the old file; a window that recurs keeps its first few needles (the same change often
// lands in several copies of one piece of code).
std::vector<Needle> needles_in(ByteView new_data, const std::vector<LiteralRange>& ranges) {
  constexpr auto span = static_cast<std::int64_t>(window);
  std::vector<Needle> needles;
  std::int64_t next = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const LiteralRange& range = ranges[i];
    const std::int64_t last = std::min(range.end, static_cast<std::int64_t>(new_data.size()) - span + 1);
    for (std::int64_t pos = std::max(next, range.start - span + 1); pos < last; ++pos) {
      const std::uint8_t* at = new_data.data() + pos;
      if (std::all_of(at + 1, at + window, [&](std::uint8_t byte) { return byte == at[0]; })) continue;
      needles.push_back({WindowHash::of(at), pos, i});
    }
    next = std::max(next, last);
  }
  constexpr std::size_t max_same = 32;
  std::stable_sort(needles.begin(), needles.end(), [](const Needle& a, const Needle& b) { return a.hash < b.hash; });
  std::vector<Needle> kept;
  for (std::size_t i = 0; i < needles.size(); ++i) {
    if (i < max_same || needles[i - max_same].hash != needles[i].hash) kept.push_back(needles[i]);
  }
  return kept;
}

// What a needle found in the old file: the longest exact piece starting at it inside its
// range, and the longest exact match through it that covers the whole range.
struct Finding {
  Cover piece;
  Cover through;
};

// Only so far either side: a match longer than this is no less a match.
constexpr std::int64_t reach_limit = std::int64_t{1} << 20;

void measure(ByteView old_data, ByteView new_data, const Needle& needle, const LiteralRange& range, std::int64_t old_pos,
             Finding& finding) {
  const auto old_size = static_cast<std::int64_t>(old_data.size());
  const auto new_size = static_cast<std::int64_t>(new_data.size());
  const std::int64_t ahead_room = std::min({new_size - needle.new_pos, old_size - old_pos, reach_limit});
  const auto ahead = static_cast<std::int64_t>(common_prefix(new_data.data() + needle.new_pos, old_data.data() + old_pos,
                                                             static_cast<std::size_t>(ahead_room)));
  if (ahead < static_cast<std::int64_t>(window)) return;
  if (needle.new_pos >= range.start) {
    keep_better(finding.piece, {std::min(ahead, range.end - needle.new_pos), old_pos, needle.new_pos});
  }
  if (needle.new_pos + ahead < range.end) return;
  std::int64_t behind = 0;
  const std::int64_t behind_room = std::min({needle.new_pos, old_pos, reach_limit});
  while (behind < behind_room && new_data[static_cast<std::size_t>(needle.new_pos - behind - 1)] ==
                                     old_data[static_cast<std::size_t>(old_pos - behind - 1)]) {
    ++behind;
  }
  if (needle.new_pos - behind > range.start) return;
  keep_better(finding.through, {behind + ahead, old_pos - behind, needle.new_pos - behind});
}

// `plan` with `match` laid over it: segments it covers go, those it overlaps are cut back.
std::vector<Segment> lay_over(const std::vector<Segment>& plan, const Segment& match) {
  std::vector<Segment> out;
  out.reserve(plan.size() + 1);
  bool placed = false;
  for (Segment segment : plan) {
    if (segment.new_end() <= match.new_start) {
      out.push_back(segment);
      continue;
    }
    if (!placed) {
      if (segment.new_start < match.new_start) {
        Segment head = segment;
        head.length = match.new_start - segment.new_start;
        out.push_back(head);
      }
      out.push_back(match);
      placed = true;
    }
    if (segment.new_end() > match.new_end() && segment.new_start < match.new_end()) {
      const std::int64_t cut = match.new_end() - segment.new_start;
      segment.new_start += cut;
      segment.old_start += cut;
      segment.length -= cut;
      out.push_back(segment);
    } else if (segment.new_start >= match.new_end()) {
      out.push_back(segment);
    }
  }
  if (!placed) out.push_back(match);
  return out;
}

}  // namespace

std::vector<Segment> cover_literals(ByteView old_data, ByteView new_data, const std::vector<Segment>& plan,
                                    const Prices& prices, unsigned threads) {
  const auto new_size = static_cast<std::int64_t>(new_data.size());
  const std::vector<LiteralRange> ranges = literal_ranges(plan, new_size);
  std::int64_t literal = 0;
  for (const LiteralRange& range : ranges) literal += range.end - range.start;
  if (literal == 0 || literal > max_literal || old_data.size() < window) return {};

  const std::vector<Needle> needles = needles_in(new_data, ranges);
  if (needles.empty()) return {};
  BitFilter filter(filter_bits);
  for (const Needle& needle : needles) filter.add(bucket_of(filter, needle.hash));

  // Each thread rolls the hash over its share of the old file and keeps, for each needle,
  // the best it saw.
  const std::size_t starts = old_data.size() - window + 1;
  const unsigned shares = std::max(1U, threads);
  std::vector<std::vector<Finding>> found(shares, std::vector<Finding>(needles.size()));
  parallel_for(shares, shares, [&](std::size_t share) {
    const std::size_t from = starts * share / shares;
    const std::size_t to = starts * (share + 1) / shares;
    if (from >= to) return;
    std::vector<Finding>& best = found[share];
    WindowHash roller(old_data.data() + from);
    for (std::size_t pos = from;; ++pos) {
      const std::uint64_t hash = roller.hash();
      if (filter.may_hold(bucket_of(filter, hash))) {
        auto match = std::lower_bound(needles.begin(), needles.end(), hash,
                                      [](const Needle& needle, std::uint64_t value) { return needle.hash < value; });
        for (; match != needles.end() && match->hash == hash; ++match) {
          measure(old_data, new_data, *match, ranges[match->range], static_cast<std::int64_t>(pos),
                  best[static_cast<std::size_t>(match - needles.begin())]);
        }
      }
      if (pos + 1 == to) break;
      roller.advance(old_data.data() + pos);
    }
  });
  std::vector<Finding> findings(needles.size());
  for (std::size_t i = 0; i < needles.size(); ++i) {
    for (const auto& share : found) {
      keep_better(findings[i].piece, share[i].piece);
      keep_better(findings[i].through, share[i].through);
    }
  }

  // First, a range that one exact match runs right through (the text sits as a whole
  // elsewhere in the old file) takes that match, over whatever it overlaps.
  std::vector<Cover> through(ranges.size());
  for (std::size_t i = 0; i < needles.size(); ++i) keep_better(through[needles[i].range], findings[i].through);
  std::vector<Segment> result = plan;
  std::int64_t laid_to = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (through[i].length < min_cover) continue;
    const Segment match{through[i].new_start, through[i].old_start, through[i].length};
    if (match.new_start < laid_to) continue;  // the match laid for an earlier range covers it
    result = lay_over(result, match);
    laid_to = match.new_end();
  }

  // Then pieces of what stays literal: left to right, the piece found at the first position
  // that has one, then on past it.
  struct Piece {
    Cover cover;
    std::int64_t range_end;
  };
  // Only where bytes are still literal once the matches are laid.
  const std::vector<LiteralRange> left = literal_ranges(result, new_size);
  std::vector<Piece> at_position;
  for (std::size_t i = 0; i < needles.size(); ++i) {
    Cover piece = findings[i].piece;
    if (piece.length < min_cover) continue;
    auto range = std::upper_bound(left.begin(), left.end(), piece.new_start,
                                    [](std::int64_t value, const LiteralRange& s) { return value < s.start; });
    if (range == left.begin()) continue;
    --range;
    if (piece.new_start >= range->end) continue;
    piece.length = std::min(piece.length, range->end - piece.new_start);
    if (piece.length >= min_cover) at_position.push_back({piece, range->end});
  }
  std::sort(at_position.begin(), at_position.end(),
            [](const Piece& a, const Piece& b) { return a.cover.new_start < b.cover.new_start; });
  std::vector<Segment> pieces;
  std::int64_t covered_to = 0;
  for (const auto& [cover, range_end] : at_position) {
    if (cover.new_start < covered_to) continue;
    const std::int64_t length =
        cover.length + reach_beyond(old_data, new_data, cover.new_start + cover.length, cover.old_start + cover.length, range_end,
                                   prices.mismatch_weight());
    pieces.push_back({cover.new_start, cover.old_start, length});
    covered_to = cover.new_start + length;
  }
  if (pieces.empty() && laid_to == 0) return {};

  std::vector<Segment> merged;
  merged.reserve(result.size() + pieces.size());
  std::merge(result.begin(), result.end(), pieces.begin(), pieces.end(), std::back_inserter(merged),
             [](const Segment& a, const Segment& b) { return a.new_start < b.new_start; });
  // A match laid where a segment of the same alignment was cut back joins it again.
  return join_continuing(merged);
}

}  // namespace deltaforge::detail
