/*
 * Finds long matches for new bytes within chosen runs of the old file, using a sorted suffix
 * array. The runs are copied end to end and that copy is sorted once, at construction; a lookup
 * then binary-searches the sorted positions and maps its hit back to an old position. The builder
 * picks 32-bit or 64-bit positions by the total length of the runs.
 */
#include "suffix_array.hpp"

#include <divsufsort.h>
#include <divsufsort64.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "gram_filter.hpp"

namespace deltaforge::detail {
namespace {

std::size_t common_prefix(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) {
  std::size_t i = 0;
  // Eight bytes at a time; memcpy keeps the loads free of alignment assumptions.
  while (i + 8 <= limit) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    // On a little-endian load the lowest set bit of the XOR falls in the first differing byte:
    // lowest bit 19 gives 19 / 8 = 2, so two more bytes match.
    if (x != y) return i + static_cast<std::size_t>(__builtin_ctzll(x ^ y) / 8);
    i += 8;
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

// The indexed runs laid end to end ("packed"), with the way back to old positions.
class PackedRuns {
 public:
  PackedRuns(ByteView old_data, const std::vector<OldRun>& runs) {
    std::size_t total = 0;
    for (const auto& run : runs) total += static_cast<std::size_t>(run.length);
    bytes_.reserve(total);
    starts_.reserve(runs.size());
    for (const auto& run : runs) {
      starts_.push_back({static_cast<std::int64_t>(bytes_.size()), run.start});
      const auto* from = old_data.data() + run.start;
      bytes_.insert(bytes_.end(), from, from + run.length);
    }
  }

  ByteView bytes() const { return bytes_; }

  // The old position of packed position `at`, and how many bytes remain in its run.
  std::pair<std::int64_t, std::int64_t> locate(std::int64_t at) const {
    // Runs of 10 bytes at old 100 and 20 bytes at old 500 start at packed 0 and 10, so packed 12
    // gives old 502 with 18 bytes left. The first run starts at packed 0, so there is always an
    // entry before next.
    auto next = std::upper_bound(starts_.begin(), starts_.end(), at,
                                 [](std::int64_t value, const Start& start) { return value < start.packed; });
    const Start& run = *(next - 1);
    const std::int64_t run_end = next == starts_.end() ? static_cast<std::int64_t>(bytes_.size()) : next->packed;
    return {run.old + (at - run.packed), run_end - at};
  }

 private:
  struct Start {
    std::int64_t packed;
    std::int64_t old;
  };
  Bytes bytes_;
  std::vector<Start> starts_;
};

template <typename Index>
class SortedSuffixes final : public SuffixIndex {
 public:
  SortedSuffixes(ByteView old_data, const std::vector<OldRun>& runs, unsigned threads)
      : packed_(old_data, runs), text_(packed_.bytes()), filter_(text_, threads), positions_(text_.size()) {
    if (text_.empty()) return;
    int status = 0;
    if constexpr (sizeof(Index) == 4) {
      status = divsufsort(text_.data(), positions_.data(), static_cast<saidx_t>(text_.size()));
    } else {
      status = divsufsort64(text_.data(), positions_.data(), static_cast<saidx64_t>(text_.size()));
    }
    if (status != 0) throw std::bad_alloc();
  }

  bool wide_positions() const override { return sizeof(Index) == 8; }

  MatchCandidate longest_match(ByteView needle, std::size_t limit, std::size_t min_length) const override {
    limit = std::min(limit, needle.size());
    if (text_.empty() || limit < min_length || !filter_.may_match(needle.data())) return {};
    // Binary search for where `needle` would sort; the longest match is next to it.
    std::size_t low = 0;
    std::size_t high = positions_.size();
    while (high - low > 1) {
      const std::size_t middle = low + (high - low) / 2;
      const auto suffix_at = static_cast<std::size_t>(positions_[middle]);
      const std::size_t room = std::min(limit, text_.size() - suffix_at);
      const std::size_t same = common_prefix(text_.data() + suffix_at, needle.data(), room);
      // A suffix that runs out inside the needle sorts before it: suffix "c" against needle "cd"
      // has room 1, below limit 2. One that matches the full limit counts as not smaller, so high
      // moves down to it.
      const bool suffix_is_smaller = same == room ? room < limit : text_[suffix_at + same] < needle[same];
      if (suffix_is_smaller) {
        low = middle;
      } else {
        high = middle;
      }
    }
    MatchCandidate best;
    // low may still be 0, never compared, and high may still be one past the end, so both
    // neighbours are measured, with high clamped.
    for (std::size_t slot : {low, std::min(high, positions_.size() - 1)}) {
      const auto suffix_at = static_cast<std::int64_t>(positions_[slot]);
      const auto [old_pos, run_left] = packed_.locate(suffix_at);
      // A match must not run from one indexed run into the next: they are not adjacent in
      // the old file.
      const std::size_t room = std::min(limit, static_cast<std::size_t>(run_left));
      const auto length =
          static_cast<std::int64_t>(common_prefix(text_.data() + suffix_at, needle.data(), room));
      if (length > best.length) best = {old_pos, length};
    }
    // Stopping at a run's end can leave a match shorter than min_length, which is reported as
    // none.
    if (best.length < static_cast<std::int64_t>(min_length)) return {};
    return best;
  }

 private:
  // Declaration order matters: text_ views the bytes packed_ owns, and filter_ and positions_ are
  // then built from text_.
  PackedRuns packed_;
  ByteView text_;
  GramFilter filter_;
  std::vector<Index> positions_;
};

}  // namespace

std::unique_ptr<SuffixIndex> build_suffix_index(ByteView old_data, const std::vector<OldRun>& runs,
                                                std::size_t wide_threshold, unsigned threads) {
  std::size_t total = 0;
  for (const auto& run : runs) total += static_cast<std::size_t>(run.length);
  // Wide positions double the array's memory, so they are used only from wide_threshold up, or
  // where a 32-bit index could not hold the total.
  if (total >= wide_threshold || total > static_cast<std::size_t>(std::numeric_limits<saidx_t>::max())) {
    return std::make_unique<SortedSuffixes<saidx64_t>>(old_data, runs, threads);
  }
  return std::make_unique<SortedSuffixes<saidx_t>>(old_data, runs, threads);
}

}  // namespace deltaforge::detail
