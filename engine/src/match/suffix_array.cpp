#include "suffix_array.hpp"

#include <divsufsort.h>
#include <divsufsort64.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>

#include "byte_compare.hpp"
#include "parallel.hpp"
#include "suffix_search_filter.hpp"

namespace deltaforge::detail {
namespace {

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

// How many bytes ahead of a search the bit table's word is fetched (see longest_match).
constexpr std::size_t fetch_ahead = 8;

template <typename Index>
class SortedSuffixes final : public MatchIndex {
 public:
  SortedSuffixes(ByteView old_data, const std::vector<OldRun>& runs, std::size_t shortest, unsigned threads)
      : packed_(old_data, runs), text_(packed_.bytes()), filter_(text_, shortest, threads), positions_(text_.size()) {
    if (text_.empty()) return;
    int status = 0;
    if constexpr (sizeof(Index) == 4) {
      status = divsufsort(text_.data(), positions_.data(), static_cast<saidx_t>(text_.size()));
    } else {
      status = divsufsort64(text_.data(), positions_.data(), static_cast<saidx64_t>(text_.size()));
    }
    if (status != 0) throw std::bad_alloc();
    count_buckets();
  }

  bool wide_positions() const override { return sizeof(Index) == 8; }

  MatchCandidate longest_match(ByteView needle, std::size_t limit, std::size_t min_length) const override {
    // Where nothing matches, the searches come a byte apart, and nearly all end at the bit
    // table, whose words are read at random: the word a search a few bytes on reads is
    // fetched now.
    if (needle.size() >= fetch_ahead + SuffixSearchFilter::short_window) filter_.fetch(needle.data() + fetch_ahead);
    limit = std::min(limit, needle.size());
    if (text_.empty() || limit < min_length || !filter_.may_match(needle.data())) return {};
    // Every suffix that shares needle's first two bytes lies in one bucket; the longest
    // match sits next to where needle would sort inside it.
    const std::size_t bucket = (std::size_t{needle[0]} << 8) | needle[1];
    auto low = static_cast<std::size_t>(bucket_starts_[bucket]);
    auto high = static_cast<std::size_t>(bucket_starts_[bucket + 1]);
    const std::size_t bucket_begin = low;
    const std::size_t bucket_end = high;
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      const auto suffix_at = static_cast<std::size_t>(positions_[middle]);
      const std::size_t room = std::min(limit, text_.size() - suffix_at);
      const std::size_t same = common_prefix(text_.data() + suffix_at, needle.data(), room);
      const bool suffix_is_smaller = same == room ? room < limit : text_[suffix_at + same] < needle[same];
      if (suffix_is_smaller) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    MatchCandidate best;
    for (std::size_t slot : {low, low - 1}) {
      if (slot < bucket_begin || slot >= bucket_end) continue;
      const auto suffix_at = static_cast<std::int64_t>(positions_[slot]);
      const auto [old_pos, run_left] = packed_.locate(suffix_at);
      // A match must not run from one indexed run into the next: they are not adjacent in
      // the old file.
      const std::size_t room = std::min(limit, static_cast<std::size_t>(run_left));
      const auto length =
          static_cast<std::int64_t>(common_prefix(text_.data() + suffix_at, needle.data(), room));
      if (length > best.length) best = {old_pos, length};
    }
    if (best.length < static_cast<std::int64_t>(min_length)) return {};
    return best;
  }

 private:
  // bucket_starts_[b] is where suffixes beginning with the two bytes b (high byte first)
  // start in positions_. The one-byte suffix at the very end counts as its byte followed
  // by 0, which is where it sorts: just before every suffix that continues with a 0.
  void count_buckets() {
    bucket_starts_.assign(65536 + 1, 0);
    for (std::size_t i = 0; i + 1 < text_.size(); ++i) ++bucket_starts_[((std::size_t{text_[i]} << 8) | text_[i + 1]) + 1];
    ++bucket_starts_[(std::size_t{text_.back()} << 8) + 1];
    for (std::size_t b = 1; b <= 65536; ++b) bucket_starts_[b] += bucket_starts_[b - 1];
  }

  PackedRuns packed_;
  ByteView text_;
  SuffixSearchFilter filter_;
  std::vector<Index> positions_;
  std::vector<Index> bucket_starts_;  // as wide as the positions
};

// Two halves of the runs, indexed side by side: the suffix sort, the slowest step, runs on
// two cores. The split depends only on the data, so the patch does not depend on the
// number of threads.
class SplitIndex final : public MatchIndex {
 public:
  SplitIndex(std::unique_ptr<MatchIndex> first, std::unique_ptr<MatchIndex> second)
      : first_(std::move(first)), second_(std::move(second)) {}

  bool wide_positions() const override { return first_->wide_positions() || second_->wide_positions(); }

  MatchCandidate longest_match(ByteView needle, std::size_t limit, std::size_t min_length) const override {
    const MatchCandidate a = first_->longest_match(needle, limit, min_length);
    const MatchCandidate b = second_->longest_match(needle, limit, min_length);
    return b.length > a.length ? b : a;
  }

 private:
  std::unique_ptr<MatchIndex> first_;
  std::unique_ptr<MatchIndex> second_;
};

// Below this many bytes one suffix array is quick enough.
constexpr std::size_t split_threshold = std::size_t{1} << 20;

std::unique_ptr<MatchIndex> build_one(ByteView old_data, const std::vector<OldRun>& runs, std::size_t shortest,
                                      bool wide, unsigned threads) {
  if (wide) return std::make_unique<SortedSuffixes<saidx64_t>>(old_data, runs, shortest, threads);
  return std::make_unique<SortedSuffixes<saidx_t>>(old_data, runs, shortest, threads);
}

}  // namespace

std::unique_ptr<MatchIndex> build_suffix_index(ByteView old_data, const std::vector<OldRun>& runs, std::size_t shortest,
                                               std::size_t wide_threshold, unsigned threads) {
  std::size_t total = 0;
  for (const auto& run : runs) total += static_cast<std::size_t>(run.length);
  const bool wide =
      total >= wide_threshold || total > static_cast<std::size_t>(std::numeric_limits<saidx_t>::max());
  if (total < split_threshold || runs.size() < 2) return build_one(old_data, runs, shortest, wide, threads);

  std::size_t half = 0;
  std::size_t cut = 0;
  while (cut + 1 < runs.size() && half + static_cast<std::size_t>(runs[cut].length) <= total / 2) {
    half += static_cast<std::size_t>(runs[cut++].length);
  }
  cut = std::max<std::size_t>(cut, 1);
  const std::vector<OldRun> first_runs(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(cut));
  const std::vector<OldRun> second_runs(runs.begin() + static_cast<std::ptrdiff_t>(cut), runs.end());
  std::array<std::unique_ptr<MatchIndex>, 2> parts;
  parallel_for(2, threads, [&](std::size_t i) {
    parts[i] = build_one(old_data, i == 0 ? first_runs : second_runs, shortest, wide, 1);
  });
  return std::make_unique<SplitIndex>(std::move(parts[0]), std::move(parts[1]));
}

}  // namespace deltaforge::detail
