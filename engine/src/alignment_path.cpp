#include "alignment_path.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "byte_compare.hpp"
#include "parallel.hpp"

namespace deltaforge::detail {
namespace {

// A region holds at most this many alignments, and spans at most max_span new bytes: the
// way back through it takes two bytes per position.
constexpr std::size_t max_alignments = 15;
constexpr std::int64_t max_span = std::int64_t{1} << 18;
constexpr std::int64_t unreachable = std::int64_t{1} << 50;

// Region: a window of the plan, new[begin, end), to be rebuilt from the segments
// [first, last) through the alignments at `offsets` (the first is that of the first segment,
// where the path starts). Where a following segment starts at `end`, `next` is the index of
// its alignment among `offsets`, or -1 if it is none of them.
struct Region {
  std::size_t first = 0;
  std::size_t last = 0;
  std::int64_t begin = 0;
  std::int64_t end = 0;
  std::vector<std::int64_t> offsets;
  int next = -1;
  bool followed = false;
};

std::vector<Region> regions_of(const std::vector<Segment>& segments) {
  std::vector<Region> regions;
  std::size_t i = 0;
  while (i < segments.size()) {
    Region region;
    region.first = i;
    region.begin = segments[i].new_start;
    region.offsets.push_back(segments[i].offset());
    std::size_t j = i + 1;
    while (j < segments.size() && segments[j].new_end() - region.begin <= max_span) {
      const std::int64_t offset = segments[j].offset();
      if (std::find(region.offsets.begin(), region.offsets.end(), offset) == region.offsets.end()) {
        if (region.offsets.size() == max_alignments) break;
        region.offsets.push_back(offset);
      }
      ++j;
    }
    region.last = j;
    if (j < segments.size()) {
      region.followed = true;
      region.end = segments[j].new_start;
      const std::int64_t offset = segments[j].offset();
      auto found = std::find(region.offsets.begin(), region.offsets.end(), offset);
      if (found == region.offsets.end() && region.offsets.size() < max_alignments) {
        region.offsets.push_back(offset);
        found = region.offsets.end() - 1;
      }
      if (found != region.offsets.end()) region.next = static_cast<int>(found - region.offsets.begin());
    } else {
      region.end = segments[j - 1].new_end();
    }
    regions.push_back(std::move(region));
    i = j;
  }
  return regions;
}

// The cheapest path through `region`, as segments. Each position is in one alignment's
// state (its byte coded as a difference there) or in the literal state; entering an
// alignment from any other state starts a new control triple.
struct Path {
  std::vector<Segment> segments;
  std::int64_t cost = 0;
};

// A stretch of positions the cheapest path passed over at once: at each, the states in
// `fresh` were entered from `best`, the cheapest state at the position before, and the others
// went on. Most of a region's positions lie in one.
struct QuietRun {
  std::size_t begin;
  std::size_t end;
  std::uint16_t fresh;
  std::uint8_t best;
};

// cheapest_path's working memory: for each position after the first outside the quiet runs,
// which states were entered from another, and the cheapest state at the position before;
// and the quiet runs, in order.
struct PathScratch {
  std::vector<std::uint16_t> entered;
  std::vector<std::uint8_t> cheapest_before;
  std::vector<QuietRun> quiet;

  // Room for a region of `span` positions; what the buffers hold from before stays.
  void hold(std::size_t span) {
    quiet.clear();
    if (entered.size() >= span) return;
    entered.resize(span);
    cheapest_before.resize(span);
  }
};

// Scratches handed from one region to the next, so that a region reuses the pages of those
// before it instead of faulting in fresh ones (up to 768 KiB a region); all go with the shelf.
class ScratchShelf {
 public:
  std::unique_ptr<PathScratch> take() {
    const std::lock_guard lock(mutex_);
    if (free_.empty()) return std::make_unique<PathScratch>();
    std::unique_ptr<PathScratch> scratch = std::move(free_.back());
    free_.pop_back();
    return scratch;
  }

  void put_back(std::unique_ptr<PathScratch> scratch) {
    const std::lock_guard lock(mutex_);
    free_.push_back(std::move(scratch));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<PathScratch>> free_;
};

// The segments of the path through the first `span` positions of `region` that ends in
// `state`, walked back through what cheapest_path left in `scratch`: a position's state was
// entered from the cheapest state before it where its bit is set (the literal state always
// is), else it goes on from the same state. In a quiet run this settles after one position,
// on its `best` or on a state that went on: the run is passed in one step.
std::vector<Segment> walk_back(const Region& region, std::size_t span, std::size_t state, const PathScratch& scratch) {
  const std::size_t literal = region.offsets.size();
  // The positions [from, to) in `held`, which later positions are no longer: a segment,
  // unless literal. Found from the end, so the segments come out last first.
  std::vector<Segment> segments;
  std::size_t held = state;
  std::size_t from = span;
  std::size_t to = span;
  const auto hold = [&](std::size_t begin, std::size_t end, std::size_t held_state) {
    if (held_state != held) {
      if (held != literal && from < to) {
        const std::int64_t start = region.begin + static_cast<std::int64_t>(from);
        segments.push_back({start, start + region.offsets[held], static_cast<std::int64_t>(to - from)});
      }
      held = held_state;
      to = end;
    }
    from = begin;
  };
  std::size_t runs = scratch.quiet.size();  // those that may still lie at or before `at`
  std::size_t at = span - 1;
  for (; at >= 1; --at) {
    hold(at, at + 1, state);
    while (runs > 0 && scratch.quiet[runs - 1].begin > at) --runs;
    if (runs > 0 && at < scratch.quiet[runs - 1].end) {
      const QuietRun& run = scratch.quiet[--runs];
      if (state == literal || (run.fresh >> state & 1U) != 0) state = run.best;
      if (run.begin < at) hold(run.begin, at, state);
      at = run.begin;
      continue;
    }
    if (state == literal || (scratch.entered[at] >> state & 1U) != 0) state = scratch.cheapest_before[at];
  }
  hold(0, 1, state);
  hold(0, 0, literal + 1);  // closes the last
  std::reverse(segments.begin(), segments.end());
  return segments;
}

Path cheapest_path(ByteView old_data, ByteView new_data, const Region& region, const PathCosts& costs,
                   PathScratch& scratch) {
  const std::size_t alignments = region.offsets.size();
  const std::size_t literal = alignments;
  const auto old_size = static_cast<std::int64_t>(old_data.size());
  // Copies of what the loops below read: kept here, they stay in registers, where the stores
  // to the costs might otherwise change them for all the compiler knows.
  const std::int64_t mismatch = costs.mismatch;
  const std::int64_t triple = costs.triple;
  std::array<std::int64_t, max_alignments> offsets{};
  std::copy(region.offsets.begin(), region.offsets.end(), offsets.begin());
  std::array<std::int64_t, max_alignments> low{};
  std::array<std::int64_t, max_alignments> high{};
  for (std::size_t s = 0; s < alignments; ++s) {
    low[s] = std::max(region.begin, -offsets[s]);
    high[s] = std::min(region.end, old_size - offsets[s]);
  }
  // What coding new_byte at `pos` costs in alignment s.
  const auto byte_cost = [&](std::size_t s, std::int64_t pos, std::uint8_t new_byte) -> std::int64_t {
    if (pos < low[s] || pos >= high[s]) return unreachable;
    return old_data[static_cast<std::size_t>(pos + offsets[s])] == new_byte ? 0 : mismatch;
  };

  // For each position after the first outside the quiet runs: which states were entered
  // from another (a bit per state), and the cheapest state at the position before (where they
  // came from). Every such entry is written before it is read, so a scratch is used as it comes.
  const auto span = static_cast<std::size_t>(region.end - region.begin);
  scratch.hold(span);
  std::vector<std::uint16_t>& entered = scratch.entered;
  std::vector<std::uint8_t>& cheapest_before = scratch.cheapest_before;
  std::array<std::int64_t, max_alignments + 1> cost{};
  cost.fill(unreachable);
  cost[0] = byte_cost(0, region.begin, new_data[static_cast<std::size_t>(region.begin)]);
  const auto cheapest_state = [&] {
    std::size_t best = 0;
    for (std::size_t s = 1; s <= literal; ++s) {
      if (cost[s] < cost[best]) best = s;
    }
    return best;
  };
  // The first position from `from` on where an alignment's byte differs or its old bytes
  // end, remembered per alignment: the path only changes there.
  std::array<std::int64_t, max_alignments> next_mismatch{};
  next_mismatch.fill(-1);
  const auto first_mismatch = [&](std::size_t s, std::int64_t from) {
    if (from < low[s] || from >= high[s]) return from;
    if (next_mismatch[s] < from) {
      next_mismatch[s] = from + static_cast<std::int64_t>(common_prefix(new_data.data() + from,
                                                                        old_data.data() + from + offsets[s],
                                                                        static_cast<std::size_t>(high[s] - from)));
    }
    return next_mismatch[s];
  };
  std::size_t i = 1;
  std::size_t best = 0;  // the cheapest state at the position before i
  while (i < span) {
    const std::int64_t pos = region.begin + static_cast<std::int64_t>(i);
    const std::uint8_t new_byte = new_data[static_cast<std::size_t>(pos)];
    const std::int64_t from_best = cost[best];
    cheapest_before[i] = static_cast<std::uint8_t>(best);
    unsigned bits = 0;
    for (std::size_t s = 0; s < alignments; ++s) {
      std::int64_t next = cost[s];
      if (s != best && from_best + triple <= next) {
        next = from_best + triple;
        bits |= 1U << s;
      }
      cost[s] = std::min(unreachable, next + byte_cost(s, pos, new_byte));
    }
    cost[literal] = std::min(unreachable, from_best + costs.literal);
    entered[i] = static_cast<std::uint16_t>(bits);
    ++i;

    // Once the literal state costs just a literal more than the cheapest, nothing changes
    // while every alignment still cheaper to stay in than to enter keeps matching: the others
    // are entered afresh at each position. Those positions are passed over at once (the last
    // one is left to the step above, which settles what the path ends in).
    best = cheapest_state();  // and it stays the cheapest over any quiet positions
    if (best == literal || cost[literal] != cost[best] + costs.literal) continue;
    auto quiet_end = static_cast<std::int64_t>(span) - 1;
    std::uint16_t fresh = 0;
    for (std::size_t s = 0; s < alignments; ++s) {
      if (cost[s] < cost[best] + triple) {
        quiet_end = std::min(quiet_end, first_mismatch(s, region.begin + static_cast<std::int64_t>(i)) - region.begin);
      } else {
        fresh = static_cast<std::uint16_t>(fresh | 1U << s);
      }
    }
    if (quiet_end <= static_cast<std::int64_t>(i)) continue;
    const auto to = static_cast<std::size_t>(quiet_end);
    scratch.quiet.push_back({i, to, fresh, static_cast<std::uint8_t>(best)});
    for (std::size_t s = 0; s < alignments; ++s) {
      if ((fresh >> s & 1U) != 0) cost[s] = cost[best] + triple;
    }
    i = to;
  }
  // What follows the region starts a triple of its own unless the path ends in its alignment.
  if (region.followed) {
    for (std::size_t s = 0; s <= literal; ++s) {
      if (static_cast<int>(s) != region.next) cost[s] = std::min(unreachable, cost[s] + triple);
    }
  }

  const std::size_t last_state = cheapest_state();
  return Path{walk_back(region, span, last_state, scratch), cost[last_state]};
}

// What the plan's own segments cost over `region`, counted as cheapest_path counts.
std::int64_t plan_cost(ByteView old_data, ByteView new_data, const std::vector<Segment>& segments, const Region& region,
                       const PathCosts& costs) {
  std::int64_t cost = 0;
  std::int64_t cursor = region.begin;
  for (std::size_t k = region.first; k < region.last; ++k) {
    const Segment& segment = segments[k];
    cost += (segment.new_start - cursor) * costs.literal;
    if (k != region.first) cost += costs.triple;
    cost += costs.mismatch * static_cast<std::int64_t>(count_mismatches(new_data.data() + segment.new_start,
                                                                        old_data.data() + segment.old_start,
                                                                        static_cast<std::size_t>(segment.length)));
    cursor = segment.new_end();
  }
  cost += (region.end - cursor) * costs.literal;
  const Segment& last = segments[region.last - 1];
  const bool continues = region.next >= 0 && last.new_end() == region.end && last.offset() == region.offsets[static_cast<std::size_t>(region.next)];
  if (region.followed && !continues) cost += costs.triple;
  return cost;
}

}  // namespace

PathCosts path_costs(std::int64_t mismatch_weight) {
  PathCosts costs;
  costs.literal = costs.mismatch / (mismatch_weight + 1);
  return costs;
}

std::vector<Segment> refine_alignments(ByteView old_data, ByteView new_data, const std::vector<Segment>& segments,
                                       const PathCosts& costs, unsigned threads) {
  const std::vector<Region> regions = regions_of(segments);
  std::vector<std::vector<Segment>> paths(regions.size());
  ScratchShelf shelf;
  parallel_for(regions.size(), threads, [&](std::size_t i) {
    const Region& region = regions[i];
    if (region.offsets.size() > 1 && region.end - region.begin >= 2 && region.end - region.begin <= max_span) {
      std::unique_ptr<PathScratch> scratch = shelf.take();
      Path path = cheapest_path(old_data, new_data, region, costs, *scratch);
      shelf.put_back(std::move(scratch));
      if (path.cost < plan_cost(old_data, new_data, segments, region, costs)) {
        paths[i] = std::move(path.segments);
        return;
      }
    }
    paths[i].assign(segments.begin() + static_cast<std::ptrdiff_t>(region.first),
                    segments.begin() + static_cast<std::ptrdiff_t>(region.last));
  });
  std::vector<Segment> refined;
  refined.reserve(segments.size());
  for (auto& path : paths) refined.insert(refined.end(), path.begin(), path.end());
  return join_continuing(refined);
}

}  // namespace deltaforge::detail
