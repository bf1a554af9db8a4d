#include "alignment_path.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "match/byte_compare.hpp"
#include "parallel.hpp"

namespace deltaforge::detail {
namespace {

// A region holds at most this many alignments, and spans at most max_span new bytes: the
// way back through it takes two bytes per position.
constexpr std::size_t max_alignments = 15;
constexpr std::int64_t max_span = std::int64_t{1} << 18;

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

// A run of positions the cheapest path passed over at once: at each, the states in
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

// A step of cheapest_path works on all states at once, one 32-bit lane each: the
// alignments', then the literal state's; `far` stands for unreachable.
constexpr std::size_t lanes = 16;
static_assert(max_alignments < lanes);
constexpr std::int32_t far = std::int32_t{1} << 26;
using Lanes = std::array<std::int32_t, lanes>;

// Where each of a region's alignments reaches into the old file, and what coding a new byte
// costs there.
class AlignmentReach {
 public:
  AlignmentReach(ByteView old_data, ByteView new_data, const Region& region)
      : old_(old_data), new_(new_data), alignments_(region.offsets.size()) {
    const auto old_size = static_cast<std::int64_t>(old_data.size());
    for (std::size_t s = 0; s < alignments_; ++s) {
      offsets_[s] = region.offsets[s];
      low_[s] = std::max(region.begin, -offsets_[s]);
      high_[s] = std::min(region.end, old_size - offsets_[s]);
      extent_[s] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, high_[s] - low_[s]));
    }
    next_mismatch_.fill(-1);
  }

  bool reaches(std::size_t s, std::int64_t pos) const { return static_cast<std::uint64_t>(pos - low_[s]) < extent_[s]; }

  // What coding the new byte at `pos` costs in each alignment: nothing, `mismatch`, or far
  // where its old bytes do not reach. The lanes of no alignment are left as they are.
  void byte_costs(std::int64_t pos, std::int32_t mismatch, Lanes& costs) const {
    const std::uint8_t new_byte = new_[static_cast<std::size_t>(pos)];
    for (std::size_t s = 0; s < alignments_; ++s) {
      const bool reachable = reaches(s, pos);
      const auto at = static_cast<std::size_t>(reachable ? pos + offsets_[s] : 0);
      costs[s] = reachable ? (old_[at] == new_byte ? 0 : mismatch) : far;
    }
  }

  // The first position from `from` on where alignment s's byte differs or its old bytes
  // end, remembered: the path only changes there.
  std::int64_t first_mismatch(std::size_t s, std::int64_t from) {
    if (!reaches(s, from)) return from;
    if (next_mismatch_[s] < from) {
      next_mismatch_[s] = from + static_cast<std::int64_t>(common_prefix(new_.data() + from, old_.data() + from + offsets_[s],
                                                                         static_cast<std::size_t>(high_[s] - from)));
    }
    return next_mismatch_[s];
  }

 private:
  ByteView old_;
  ByteView new_;
  std::size_t alignments_;
  std::array<std::int64_t, lanes> offsets_{};
  std::array<std::int64_t, lanes> low_{};
  std::array<std::int64_t, lanes> high_{};
  std::array<std::uint64_t, lanes> extent_{};  // high - low where positive
  std::array<std::int64_t, lanes> next_mismatch_{};
};

// What each state costs, held as what it costs more than the cheapest at the position
// before, which is never more than a triple and a mismatch; `base` is what the cheapest
// costs. Starts in the first alignment, costing `first`.
class LaneCosts {
 public:
  explicit LaneCosts(std::int64_t first) : base_(first) {
    costs_.fill(far);
    costs_[0] = 0;
  }

  std::int32_t& operator[](std::size_t state) { return costs_[state]; }
  std::int64_t base() const { return base_; }

  // Moves on a position whose byte costs `bytes` in each alignment, from `best`, the cheapest
  // state before, which costs 0 (settle_cheapest). A state is entered from it where that is
  // no dearer than staying in it. Returns a bit per lane entered; the literal state's lane is
  // for the caller to set.
  std::int32_t step(const Lanes& bytes, std::size_t best, std::int32_t triple) {
    constexpr Lanes lane_bit = [] {
      Lanes bits{};
      for (std::size_t s = 0; s < lanes; ++s) bits[s] = std::int32_t{1} << s;
      return bits;
    }();
    const auto entering = static_cast<std::int32_t>(best);
    std::int32_t bits = 0;
    // The same operations on every lane, without branches: the compiler does them side by side.
    for (std::size_t s = 0; s < lanes; ++s) {
      const std::int32_t enter = -static_cast<std::int32_t>(static_cast<std::int32_t>(s) != entering && triple <= costs_[s]);
      const std::int32_t next = (triple & enter) | (costs_[s] & ~enter);
      costs_[s] = std::min(far, next + bytes[s]);
      bits += lane_bit[s] & enter;
    }
    return bits;
  }

  // The cheapest state, the first where several are; every cost is then made relative to it.
  std::size_t settle_cheapest() {
    // Each key holds a cost with its state in the low bits.
    constexpr int state_bits = 4;
    static_assert(lanes == 1U << state_bits && (far << state_bits) > 0);
    std::int32_t key = std::numeric_limits<std::int32_t>::max();
    for (std::size_t s = 0; s < lanes; ++s) key = std::min(key, costs_[s] << state_bits | static_cast<std::int32_t>(s));
    const std::int32_t least = key >> state_bits;
    for (std::size_t s = 0; s < lanes; ++s) costs_[s] -= least;
    base_ += least;
    return static_cast<std::size_t>(key) & (lanes - 1);
  }

 private:
  alignas(16) Lanes costs_{};
  std::int64_t base_;
};

Path cheapest_path(ByteView old_data, ByteView new_data, const Region& region, const Prices& prices,
                   PathScratch& scratch) {
  const std::size_t alignments = region.offsets.size();
  const std::size_t literal = alignments;
  const auto mismatch = static_cast<std::int32_t>(prices.mismatch);
  const auto triple = static_cast<std::int32_t>(prices.triple);
  const auto literal_cost = static_cast<std::int32_t>(prices.literal);
  AlignmentReach reach(old_data, new_data, region);
  // The path starts in the first alignment, that of a segment of the plan, whose old bytes
  // reach the region's first.
  if (!reach.reaches(0, region.begin)) return Path{{}, std::numeric_limits<std::int64_t>::max()};
  Lanes bytes{};
  bytes.fill(far);  // the lanes of no alignment stay out of reach
  reach.byte_costs(region.begin, mismatch, bytes);
  LaneCosts cost(bytes[0]);

  // For each position after the first outside the quiet runs: which states were entered
  // from another (a bit per state), and the cheapest state at the position before (where they
  // came from). Every such entry is written before it is read, so a scratch is used as it comes.
  const auto span = static_cast<std::size_t>(region.end - region.begin);
  scratch.hold(span);
  const std::int32_t alignment_bits = (std::int32_t{1} << alignments) - 1;
  std::size_t i = 1;
  std::size_t best = 0;  // the cheapest state at the position before i, which costs 0
  while (i < span) {
    const std::int64_t pos = region.begin + static_cast<std::int64_t>(i);
    reach.byte_costs(pos, mismatch, bytes);
    scratch.cheapest_before[i] = static_cast<std::uint8_t>(best);
    scratch.entered[i] = static_cast<std::uint16_t>(cost.step(bytes, best, triple) & alignment_bits);
    cost[literal] = literal_cost;
    ++i;

    // Once the literal state costs just a literal more than the cheapest, nothing changes
    // while every alignment still cheaper to stay in than to enter keeps matching: the others
    // are entered afresh at each position. Those positions are passed over at once (the last
    // one is left to the step above, which settles what the path ends in).
    best = cost.settle_cheapest();  // and it stays the cheapest over any quiet positions
    if (best == literal || cost[literal] != literal_cost) continue;
    auto quiet_end = static_cast<std::int64_t>(span) - 1;
    std::uint16_t fresh = 0;
    for (std::size_t s = 0; s < alignments; ++s) {
      if (cost[s] < triple) {
        quiet_end = std::min(quiet_end, reach.first_mismatch(s, region.begin + static_cast<std::int64_t>(i)) - region.begin);
      } else {
        fresh = static_cast<std::uint16_t>(fresh | 1U << s);
      }
    }
    if (quiet_end <= static_cast<std::int64_t>(i)) continue;
    const auto to = static_cast<std::size_t>(quiet_end);
    scratch.quiet.push_back({i, to, fresh, static_cast<std::uint8_t>(best)});
    for (std::size_t s = 0; s < alignments; ++s) {
      if ((fresh >> s & 1U) != 0) cost[s] = triple;
    }
    i = to;
  }
  // What follows the region starts a triple of its own unless the path ends in its alignment.
  if (region.followed) {
    for (std::size_t s = 0; s <= literal; ++s) {
      if (static_cast<int>(s) != region.next) cost[s] = std::min(far, cost[s] + triple);
    }
  }
  const std::size_t last_state = cost.settle_cheapest();
  return Path{walk_back(region, span, last_state, scratch), cost.base()};
}

// What the plan's own segments cost over `region`, counted as cheapest_path counts.
std::int64_t plan_cost(ByteView old_data, ByteView new_data, const std::vector<Segment>& segments, const Region& region,
                       const Prices& prices) {
  Tally tally;
  std::int64_t cursor = region.begin;
  for (std::size_t k = region.first; k < region.last; ++k) {
    const Segment& segment = segments[k];
    tally.literals += segment.new_start - cursor;
    if (k != region.first) ++tally.triples;
    tally.mismatches += static_cast<std::int64_t>(count_mismatches(
        new_data.data() + segment.new_start, old_data.data() + segment.old_start, static_cast<std::size_t>(segment.length)));
    cursor = segment.new_end();
  }
  tally.literals += region.end - cursor;
  const Segment& last = segments[region.last - 1];
  const bool continues = region.next >= 0 && last.new_end() == region.end && last.offset() == region.offsets[static_cast<std::size_t>(region.next)];
  if (region.followed && !continues) ++tally.triples;
  return price_of(tally, prices);
}

}  // namespace

std::vector<Segment> refine_alignments(ByteView old_data, ByteView new_data, const std::vector<Segment>& segments,
                                       const Prices& prices, unsigned threads) {
  const std::vector<Region> regions = regions_of(segments);
  std::vector<std::vector<Segment>> paths(regions.size());
  ScratchShelf shelf;
  parallel_for(regions.size(), threads, [&](std::size_t i) {
    const Region& region = regions[i];
    if (region.offsets.size() > 1 && region.end - region.begin >= 2 && region.end - region.begin <= max_span) {
      std::unique_ptr<PathScratch> scratch = shelf.take();
      Path path = cheapest_path(old_data, new_data, region, prices, *scratch);
      shelf.put_back(std::move(scratch));
      if (path.cost < plan_cost(old_data, new_data, segments, region, prices)) {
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
