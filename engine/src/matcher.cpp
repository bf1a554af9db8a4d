#include "matcher.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "parallel.hpp"

namespace deltaforge::detail {
namespace {

// New data is scanned in slices of a fixed size so that the plan does not depend on the
// number of threads.
constexpr std::int64_t slice_size = std::int64_t{4} << 20;
// A new alignment must match at least this many bytes exactly.
constexpr std::int64_t min_match = 10;
// ...and beat the current alignment over the same stretch by more than this.
constexpr std::int64_t switch_margin = 8;
// The current alignment is followed without a search while it matches this many bytes.
constexpr std::int64_t min_continue = 2;
// One search compares at most this many bytes, bounding its cost on repetitive data.
constexpr std::size_t search_limit = 1024;
// Extending a stretch into a gap stops once its score falls this far below its best.
constexpr std::int64_t extension_give_up = 256;
// Coding a gap between two stretches of one alignment as differences saves a control
// triple; worth it while it costs at most about this many mismatching bytes net.
constexpr std::int64_t merge_slack = 24;
constexpr std::size_t gram_size = 8;

// One bit per hash of every 8-byte window of the old file: a position of the new file whose
// window has no bit set cannot start a match of min_match bytes, and needs no search.
class GramFilter {
 public:
  GramFilter(ByteView old_data, unsigned threads) {
    if (old_data.size() < gram_size) return;
    unsigned bits = 16;
    while (bits < 36 && (std::uint64_t{1} << bits) < old_data.size() * 4) ++bits;
    shift_ = 64 - bits;
    words_.assign((std::size_t{1} << bits) / 64, 0);
    const std::size_t windows = old_data.size() - gram_size + 1;
    const std::size_t chunk = std::size_t{1} << 22;
    parallel_for((windows + chunk - 1) / chunk, threads, [&](std::size_t c) {
      const std::size_t end = std::min(windows, (c + 1) * chunk);
      for (std::size_t i = c * chunk; i < end; ++i) {
        const std::uint64_t h = hash(old_data.data() + i);
        std::atomic_ref<std::uint64_t>(words_[h >> 6]).fetch_or(std::uint64_t{1} << (h & 63),
                                                                 std::memory_order_relaxed);
      }
    });
  }

  bool may_match(const std::uint8_t* window) const {
    if (words_.empty()) return false;
    const std::uint64_t h = hash(window);
    return ((words_[h >> 6] >> (h & 63)) & 1) != 0;
  }

 private:
  std::uint64_t hash(const std::uint8_t* window) const {
    std::uint64_t value = 0;
    std::memcpy(&value, window, gram_size);
    return (value * 0x9E3779B97F4A7C15ULL) >> shift_;
  }

  unsigned shift_ = 0;
  std::vector<std::uint64_t> words_;
};

class Scanner {
 public:
  Scanner(ByteView old_data, ByteView new_data, const SuffixIndex& index, const GramFilter& filter)
      : old_(old_data), new_(new_data), index_(index), filter_(filter) {}

  // Exact matches that seed the plan, for new positions [begin, end).
  std::vector<Segment> find_anchors(std::int64_t begin, std::int64_t end) const {
    std::vector<Segment> anchors;
    bool aligned = false;
    std::int64_t offset = 0;
    std::int64_t pos = begin;
    while (pos < end) {
      if (aligned) {
        const std::int64_t run = exact_run(pos, offset, end);
        if (run >= min_continue) {
          anchors.push_back({pos, pos + offset, run});
          pos += run;
          continue;
        }
      }
      if (end - pos < min_match ||
          !filter_.may_match(new_.data() + static_cast<std::size_t>(pos))) {
        ++pos;
        continue;
      }
      const auto candidate = index_.longest_match(
          new_.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(end - pos)), search_limit);
      if (candidate.length < min_match) {
        ++pos;
        continue;
      }
      const std::int64_t candidate_offset = candidate.old_pos - pos;
      if (aligned && candidate.length <= matches_at(pos, offset, candidate.length) + switch_margin) {
        ++pos;  // the current alignment is about as good here: keep it
        continue;
      }
      aligned = true;
      offset = candidate_offset;
      const std::int64_t run = exact_run(pos, offset, end);
      anchors.push_back({pos, pos + offset, run});
      pos += run;
    }
    return anchors;
  }

 private:
  // Bytes from new[pos] on that equal old[pos + offset] on, without a break, before `end`.
  std::int64_t exact_run(std::int64_t pos, std::int64_t offset, std::int64_t end) const {
    const std::int64_t old_at = pos + offset;
    if (old_at < 0 || old_at >= static_cast<std::int64_t>(old_.size())) return 0;
    const auto limit = static_cast<std::size_t>(
        std::min(end - pos, static_cast<std::int64_t>(old_.size()) - old_at));
    const std::uint8_t* a = new_.data() + pos;
    const std::uint8_t* b = old_.data() + old_at;
    std::size_t i = 0;
    while (i + 8 <= limit) {
      std::uint64_t x = 0;
      std::uint64_t y = 0;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return static_cast<std::int64_t>(i + static_cast<std::size_t>(__builtin_ctzll(x ^ y) / 8));
      i += 8;
    }
    while (i < limit && a[i] == b[i]) ++i;
    return static_cast<std::int64_t>(i);
  }

  // How many of new[pos, pos + length) equal their byte at `offset` in the old file.
  std::int64_t matches_at(std::int64_t pos, std::int64_t offset, std::int64_t length) const {
    std::int64_t count = 0;
    const auto old_size = static_cast<std::int64_t>(old_.size());
    const std::int64_t from = std::max(pos, -offset);
    const std::int64_t to = std::min(pos + length, old_size - offset);
    for (std::int64_t i = from; i < to; ++i) count += new_[static_cast<std::size_t>(i)] == old_[static_cast<std::size_t>(i + offset)];
    return count;
  }

  ByteView old_;
  ByteView new_;
  const SuffixIndex& index_;
  const GramFilter& filter_;
};

class GapResolver {
 public:
  GapResolver(ByteView old_data, ByteView new_data) : old_(old_data), new_(new_data) {}

  bool matches(std::int64_t new_pos, std::int64_t offset) const {
    const std::int64_t old_pos = new_pos + offset;
    return old_pos >= 0 && old_pos < static_cast<std::int64_t>(old_.size()) &&
           new_[static_cast<std::size_t>(new_pos)] == old_[static_cast<std::size_t>(old_pos)];
  }

  // Best length to extend `segment` forward, up to `limit` in new: the prefix where matching
  // bytes outnumber mismatching ones by the most.
  std::int64_t forward(const Segment& segment, std::int64_t limit) const {
    const std::int64_t start = segment.new_end();
    limit = std::min(limit, static_cast<std::int64_t>(old_.size()) - segment.offset());
    std::int64_t score = 0;
    std::int64_t best_score = 0;
    std::int64_t best = 0;
    for (std::int64_t pos = start; pos < limit; ++pos) {
      score += matches(pos, segment.offset()) ? 1 : -1;
      if (score > best_score) {
        best_score = score;
        best = pos + 1 - start;
      } else if (score < best_score - extension_give_up) {
        break;
      }
    }
    return best;
  }

  // The same, backward from the segment's start down to `limit`.
  std::int64_t backward(const Segment& segment, std::int64_t limit) const {
    const std::int64_t start = segment.new_start;
    limit = std::max(limit, -segment.offset());
    std::int64_t score = 0;
    std::int64_t best_score = 0;
    std::int64_t best = 0;
    for (std::int64_t pos = start - 1; pos >= limit; --pos) {
      score += matches(pos, segment.offset()) ? 1 : -1;
      if (score > best_score) {
        best_score = score;
        best = start - pos;
      } else if (score < best_score - extension_give_up) {
        break;
      }
    }
    return best;
  }

  // Net matches minus mismatches over new[from, to) at `offset`.
  std::int64_t score(std::int64_t from, std::int64_t to, std::int64_t offset) const {
    std::int64_t total = 0;
    for (std::int64_t pos = from; pos < to; ++pos) total += matches(pos, offset) ? 1 : -1;
    return total;
  }

  // Where, in [low, high], the overlapping extensions of `left` and `right` should meet.
  std::int64_t best_split(std::int64_t low, std::int64_t high, const Segment& left, const Segment& right) const {
    // Moving the split one byte right gives that byte to `left` instead of `right`.
    std::int64_t gain = 0;
    std::int64_t best_gain = 0;
    std::int64_t best = low;
    for (std::int64_t pos = low; pos < high; ++pos) {
      gain += (matches(pos, left.offset()) ? 1 : 0) - (matches(pos, right.offset()) ? 1 : 0);
      if (gain > best_gain) {
        best_gain = gain;
        best = pos + 1;
      }
    }
    return best;
  }

 private:
  ByteView old_;
  ByteView new_;
};

std::vector<Segment> resolve_gaps(const std::vector<Segment>& anchors, ByteView old_data, ByteView new_data) {
  const GapResolver gaps(old_data, new_data);
  std::vector<Segment> segments;
  segments.reserve(anchors.size());
  for (Segment next : anchors) {
    if (segments.empty()) {
      const std::int64_t back = gaps.backward(next, 0);
      next.new_start -= back;
      next.old_start -= back;
      next.length += back;
      segments.push_back(next);
      continue;
    }
    Segment& last = segments.back();
    const std::int64_t gap_start = last.new_end();
    const std::int64_t gap_end = next.new_start;
    if (next.offset() == last.offset() && gaps.score(gap_start, gap_end, last.offset()) >= -merge_slack) {
      last.length = next.new_end() - last.new_start;
      continue;
    }
    std::int64_t forward = gaps.forward(last, gap_end);
    std::int64_t backward = gaps.backward(next, gap_start);
    if (forward + backward > gap_end - gap_start) {
      const std::int64_t split = gaps.best_split(gap_end - backward, gap_start + forward, last, next);
      forward = split - gap_start;
      backward = gap_end - split;
    }
    last.length += forward;
    next.new_start -= backward;
    next.old_start -= backward;
    next.length += backward;
    if (next.offset() == last.offset() && next.new_start == last.new_end()) {
      last.length += next.length;
    } else {
      segments.push_back(next);
    }
  }
  if (!segments.empty()) {
    segments.back().length += gaps.forward(segments.back(), static_cast<std::int64_t>(new_data.size()));
  }
  return segments;
}

}  // namespace

std::vector<Segment> plan_segments(ByteView old_data, ByteView new_data, const SuffixIndex& index,
                                   const MatchSettings& settings) {
  const GramFilter filter(old_data, settings.threads);
  const Scanner scanner(old_data, new_data, index, filter);

  const auto new_size = static_cast<std::int64_t>(new_data.size());
  const auto slices = static_cast<std::size_t>((new_size + slice_size - 1) / slice_size);
  std::vector<std::vector<Segment>> anchors(slices);
  std::atomic<std::size_t> done{0};
  std::mutex progress_mutex;
  parallel_for(slices, settings.threads, [&](std::size_t i) {
    const std::int64_t begin = static_cast<std::int64_t>(i) * slice_size;
    anchors[i] = scanner.find_anchors(begin, std::min(new_size, begin + slice_size));
    const std::size_t finished = ++done;
    if (settings.progress) {
      const std::lock_guard lock(progress_mutex);
      settings.progress(static_cast<double>(finished) / static_cast<double>(slices));
    }
  });

  std::vector<Segment> all;
  for (auto& part : anchors) {
    all.insert(all.end(), part.begin(), part.end());
    std::vector<Segment>().swap(part);
  }
  return resolve_gaps(all, old_data, new_data);
}

}  // namespace deltaforge::detail
