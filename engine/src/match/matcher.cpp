#include "matcher.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "block_index.hpp"
#include "bzip2/compress.hpp"
#include "file_pair.hpp"
#include "gap_resolver.hpp"
#include "parallel.hpp"

namespace deltaforge::detail {
namespace {

// New data is scanned in slices of a fixed size so that the plan does not depend on the
// number of threads.
constexpr std::int64_t slice_size = std::int64_t{4} << 20;
// How far before its slice a scan starts, to settle into the alignment in force there.
constexpr std::int64_t warm_up = std::int64_t{64} << 10;
// A new alignment must match at least this many bytes exactly: a control triple costs
// about as much as this many literal bytes.
constexpr std::int64_t min_match = 16;
// In text that compresses five to one or better (the largest mismatch weight), a literal
// byte costs so little that a triple is worth more of them.
constexpr std::int64_t min_match_cheap_literals = 28;
// The first pass takes only exact matches this long, choosing among this many candidates.
constexpr std::int64_t long_match = 128;
constexpr std::size_t max_candidates = 16;
// How far ahead of the scan the block index is read in advance.
constexpr std::int64_t lookahead = 64;
// ...and beat the current alignment over the same bytes by more than this.
constexpr std::int64_t switch_margin = 8;
// The current alignment is followed without a search while it matches this many bytes,
// within continue_reach bytes of its last match; further on, chance agreement of a few
// bytes means nothing and a run must be as long as a new alignment to count.
constexpr std::int64_t min_continue = 2;
constexpr std::int64_t continue_reach = 16;
// One search compares at most this many bytes, bounding its cost on repetitive data.
constexpr std::size_t search_limit = 65536;

// How many bytes a new alignment must match exactly in the second pass.
std::int64_t min_new_alignment(const Prices& prices) {
  return prices.mismatch_weight() >= max_mismatch_weight ? min_match_cheap_literals : min_match;
}

// Adds an anchor to a slice's list, merged into the one before where it carries that on:
// resolving would merge the two first thing, and an edited program yields a hundred
// thousand such pieces for every few hundred stretches.
void append_anchor(const FilePair& files, const Prices& prices, std::vector<Segment>& anchors, const Segment& next) {
  if (!anchors.empty() && carries_on(files, prices, anchors.back(), next)) {
    anchors.back().length = next.new_end() - anchors.back().new_start;
  } else {
    anchors.push_back(next);
  }
}

// Collects the anchors of one slice, dropping what the warm-up found before the slice: every
// anchor it holds starts at or after begin_.
class AnchorList {
 public:
  explicit AnchorList(std::int64_t begin) : begin_(begin) {}

  void add(std::int64_t new_pos, std::int64_t offset, std::int64_t length) {
    const std::int64_t skip = std::max<std::int64_t>(0, begin_ - new_pos);
    if (length > skip) anchors_.push_back({new_pos + skip, new_pos + skip + offset, length - skip});
  }

  std::vector<Segment> take() { return std::move(anchors_); }

 private:
  std::int64_t begin_;
  std::vector<Segment> anchors_;
};

// First pass: long exact matches, found through the old file's block hashes. Holds no state
// between calls, so the slices are scanned in parallel with one scanner; each scan returns
// its anchors in order of new position, non-overlapping.
class LongMatchScanner {
 public:
  LongMatchScanner(const FilePair& files, const BlockIndex& blocks) : files_(files), blocks_(blocks) {}

  std::vector<Segment> scan(std::int64_t begin, std::int64_t end) const {
    AnchorList anchors(begin);
    struct HashedWindow {
      std::uint64_t hash = 0;
      bool may_match = false;  // whether the block index may hold a block of that hash
    };
    std::array<HashedWindow, 2 * lookahead> ahead{};  // by position, modulo its size
    constexpr auto window = static_cast<std::int64_t>(BlockIndex::block_size);
    // The scan starts out assuming the files line up, as similar files mostly do at first.
    std::int64_t offset = 0;
    std::int64_t pos = std::max<std::int64_t>(0, begin - warm_up);
    std::int64_t floor = pos;  // nothing before this may join a new match
    while (pos < end) {
      const std::int64_t run = files_.exact_run(pos, offset, end);
      if (run >= long_match) {
        anchors.add(pos, offset, run);
        pos += run;
        floor = pos;
        continue;
      }
      if (end - pos < window) break;
      // The windows are hashed `lookahead` bytes ahead of their lookups, and the slots those
      // will read fetched then, so that each lookup finds its slot in the cache.
      const std::int64_t last_window = end - window;
      BlockIndex::Roller roller(files_.new_at(pos));
      std::int64_t hashed = pos;  // the windows before this one are in `ahead`
      // Where the current alignment next mismatches: no run of it starting before there
      // reaches long_match, so it is not checked again until then.
      std::int64_t next_break = pos + run;
      for (;;) {
        for (const std::int64_t until = std::min(pos + lookahead, last_window); hashed <= until; ++hashed) {
          ahead[static_cast<std::size_t>(hashed) % ahead.size()] = {roller.hash(), blocks_.look_ahead(roller.hash())};
          if (hashed < last_window) roller.advance(files_.new_at(hashed));
        }
        const HashedWindow& here = ahead[static_cast<std::size_t>(pos) % ahead.size()];
        if (here.may_match && try_switch(pos, offset, floor, end, here.hash, anchors)) break;
        if (pos >= last_window) {
          pos = end;
          break;
        }
        ++pos;
        if (pos <= next_break) continue;
        const std::int64_t resumed = files_.exact_run(pos, offset, std::min(end, pos + long_match));
        if (resumed >= long_match) break;  // the alignment resumes
        next_break = pos + resumed;
      }
    }
    return anchors.take();
  }

 private:
  // Takes the best block match at `pos`, if there is one and it beats the current alignment.
  bool try_switch(std::int64_t& pos, std::int64_t& offset, std::int64_t& floor, std::int64_t end,
                  std::uint64_t hash, AnchorList& anchors) const {
    std::int64_t best_start = 0;
    std::int64_t best_run = 0;
    std::int64_t best_offset = offset;
    blocks_.for_each_candidate(hash, max_candidates, [&](std::int64_t old_pos) {
      const std::int64_t candidate = old_pos - pos;
      if (candidate == offset ||
          std::memcmp(files_.old_at(old_pos), files_.new_at(pos), BlockIndex::block_size) != 0) {
        return;
      }
      const std::int64_t start = pos - files_.exact_run_back(pos, candidate, floor);
      const std::int64_t run = files_.exact_run(start, candidate, end);
      if (run > best_run) {
        best_start = start;
        best_run = run;
        best_offset = candidate;
      }
    });
    if (best_run < long_match ||
        best_run <= files_.count_matches(best_start, best_start + best_run, offset) + switch_margin) {
      return false;
    }
    offset = best_offset;
    anchors.add(best_start, offset, best_run);
    pos = best_start + best_run;
    floor = pos;
    return true;
  }

  const FilePair& files_;
  const BlockIndex& blocks_;
};

// Second pass: shorter matches in what the first pass left, searched in an index of the old
// bytes it left unused. Like the first, it holds no state between calls.
class ShortMatchScanner {
 public:
  ShortMatchScanner(const FilePair& files, const MatchIndex& index, const Prices& prices)
      : files_(files), index_(index), prices_(prices), min_length_(min_new_alignment(prices)) {}

  // Anchors in new[begin, end), starting in the alignment `offset`.
  void scan(std::int64_t begin, std::int64_t end, std::int64_t offset, std::vector<Segment>& anchors) const {
    std::int64_t pos = begin;
    std::int64_t last_end = begin;
    while (pos < end) {
      const std::int64_t run = files_.exact_run(pos, offset, end);
      if (run >= min_length_ || (run >= min_continue && pos - last_end <= continue_reach)) {
        append_anchor(files_, prices_, anchors, {pos, pos + offset, run});
        pos += run;
        last_end = pos;
        continue;
      }
      const auto candidate = index_.longest_match(
          ByteView(files_.new_at(pos), static_cast<std::size_t>(end - pos)), search_limit,
          static_cast<std::size_t>(min_length_));
      if (candidate.length == 0 ||
          candidate.length <= files_.count_matches(pos, pos + candidate.length, offset) + switch_margin) {
        ++pos;  // nothing here, or the current alignment is about as good: keep it
        continue;
      }
      offset = candidate.old_pos - pos;
      const std::int64_t length = files_.exact_run(pos, offset, end);
      append_anchor(files_, prices_, anchors, {pos, candidate.old_pos, length});
      pos += length;
      last_end = pos;
    }
  }

 private:
  const FilePair& files_;
  const MatchIndex& index_;
  Prices prices_;
  std::int64_t min_length_;
};

// The runs of the old file that no anchor uses, long enough to hold a match.
std::vector<OldRun> unused_old_runs(const std::vector<std::vector<Segment>>& anchors, std::int64_t old_size) {
  std::vector<OldRun> used;
  for (const auto& slice : anchors) {
    for (const auto& anchor : slice) used.push_back({anchor.old_start, anchor.length});
  }
  std::sort(used.begin(), used.end(), [](const OldRun& a, const OldRun& b) { return a.start < b.start; });
  std::vector<OldRun> unused;
  std::int64_t cursor = 0;
  auto add_until = [&](std::int64_t stop) {
    if (stop - cursor >= min_match) unused.push_back({cursor, stop - cursor});
  };
  for (const auto& run : used) {
    if (run.start > cursor) add_until(run.start);
    cursor = std::max(cursor, run.start + run.length);
  }
  add_until(old_size);
  return unused;
}

// Reports progress as a share of slices finished over both passes.
class ProgressMeter {
 public:
  ProgressMeter(const std::function<void(double)>& report, std::size_t steps) : report_(report), steps_(steps) {}
  void step() {
    if (!report_) return;
    const std::lock_guard lock(mutex_);
    ++done_;
    report_(static_cast<double>(done_) / static_cast<double>(steps_));
  }

 private:
  const std::function<void(double)>& report_;
  std::size_t steps_;
  std::size_t done_ = 0;
  std::mutex mutex_;
};

}  // namespace

// Extending a stretch over a byte codes it as a difference instead of a literal. A matching
// byte then costs next to nothing and saves its literal; a mismatching one costs about a
// byte of compressed differences, less the literal it saves. So the break-even ratio of
// matches to mismatches is (1 - c) / c, where c is what a literal byte costs compressed:
// about 3 for text (c ~ 0.25), 1 for machine code (c ~ 0.4). c is measured by compressing a
// few samples of the new file.
Prices prices_for_new_file(ByteView new_data, unsigned threads) {
  constexpr std::size_t max_samples = 8;
  constexpr std::size_t sample_size = 128 << 10;
  // A small file is its own single sample.
  const std::size_t samples = std::clamp<std::size_t>(new_data.size() / sample_size, 1, max_samples);
  std::array<std::size_t, max_samples> compressed{};
  std::array<std::size_t, max_samples> raw{};
  // Each worker takes every workers-th sample and hands its compressor the same memory each time.
  const std::size_t workers = std::min<std::size_t>(std::max(1U, threads), samples);
  parallel_for(workers, threads, [&](std::size_t worker) {
    bzip2::Libbz2Scratch scratch;
    for (std::size_t i = worker; i < samples; i += workers) {
      const std::size_t from = new_data.size() * i / samples;
      const ByteView sample = new_data.subspan(from, std::min(sample_size, new_data.size() - from));
      raw[i] = sample.size();
      compressed[i] = sample.empty() ? 0 : bzip2::compress(sample, &scratch).size();
    }
  });
  std::size_t total_raw = 0;
  std::size_t total_compressed = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    total_raw += raw[i];
    total_compressed += compressed[i];
  }
  return prices_for(total_raw, total_compressed);
}

std::vector<Segment> plan_segments(ByteView old_data, ByteView new_data, const MatchSettings& settings) {
  const FilePair files(old_data, new_data);
  const auto new_size = static_cast<std::int64_t>(new_data.size());
  const auto slices = static_cast<std::size_t>((new_size + slice_size - 1) / slice_size);
  auto slice_begin = [](std::size_t i) { return static_cast<std::int64_t>(i) * slice_size; };
  auto slice_end = [&](std::size_t i) { return std::min(new_size, slice_begin(i) + slice_size); };
  ProgressMeter progress(settings.progress, 2 * slices);

  std::vector<std::vector<Segment>> long_matches(slices);
  {
    const BlockIndex blocks(old_data, settings.threads);
    const LongMatchScanner scanner(files, blocks);
    parallel_for(slices, settings.threads, [&](std::size_t i) {
      long_matches[i] = scanner.scan(slice_begin(i), slice_end(i));
      progress.step();
    });
  }

  std::vector<std::vector<Segment>> anchors(slices);
  Prices prices;
  {
    // The index is the largest structure here: it goes before the gaps are resolved.
    const auto index = build_match_index(old_data, new_data.size(), unused_old_runs(long_matches, files.old_size()),
                                         static_cast<std::size_t>(min_match), settings.wide_index_threshold,
                                         settings.threads);
    prices = settings.await_prices ? settings.await_prices() : settings.prices;
    const ShortMatchScanner scanner(files, *index, prices);
    // The second pass searches what the long matches left, which some slices have far more
    // of than others: those go first, so that no thread is left with a large one at the end.
    std::vector<std::size_t> order(slices);
    std::vector<std::int64_t> left(slices);
    for (std::size_t i = 0; i < slices; ++i) {
      order[i] = i;
      left[i] = slice_end(i) - slice_begin(i);
      for (const Segment& anchor : long_matches[i]) left[i] -= anchor.length;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return left[a] > left[b]; });
    parallel_for(slices, settings.threads, [&](std::size_t task) {
      const std::size_t i = order[task];
      // The alignment in force where the slice starts: that of the last long match before it.
      std::int64_t offset = 0;
      for (std::size_t j = i + 1; j-- > 0;) {
        if (!long_matches[j].empty() && (j < i || long_matches[j].front().new_start <= slice_begin(i))) {
          offset = (j < i ? long_matches[j].back() : long_matches[j].front()).offset();
          break;
        }
      }
      std::int64_t cursor = slice_begin(i);
      for (const Segment& anchor : long_matches[i]) {
        scanner.scan(cursor, anchor.new_start, offset, anchors[i]);
        append_anchor(files, prices, anchors[i], anchor);
        cursor = anchor.new_end();
        offset = anchor.offset();
      }
      scanner.scan(cursor, slice_end(i), offset, anchors[i]);
      progress.step();
    });
  }

  std::vector<Segment> all;
  for (auto& part : anchors) {
    all.insert(all.end(), part.begin(), part.end());
    std::vector<Segment>().swap(part);
  }
  return resolve_gaps(files, prices, all);
}

}  // namespace deltaforge::detail
