#include "gram_index.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "byte_compare.hpp"
#include "hashing.hpp"
#include "parallel.hpp"

namespace deltaforge::detail {
namespace {

constexpr std::size_t gram_size = 8;
// Positions under one hash are sorted by the bytes that follow them, this far: a search
// then lands among those that agree with it longest.
constexpr std::size_t sort_depth = 64;
// Candidates compared per sample offset, around where the needle sorts. Repetitive data can
// put thousands of positions under one gram.
constexpr std::size_t max_candidates = 16;
// Sampling at most every this many bytes keeps a search to as many lookups.
constexpr std::size_t max_step = 16;

std::uint64_t gram_at(const std::uint8_t* at) {
  std::uint64_t value = 0;
  std::memcpy(&value, at, gram_size);
  return value;
}

// Where no match shorter than shortest_windowed bytes is sought, a lookup that can find one
// holds twelve bytes (a window) of the needle around its sample too: those from the sample on
// when the sample lies fewer than window_lead bytes into the match, else those from
// window_lead bytes before it. A lookup whose window no sample has can only find shorter
// matches, which are never returned and never stop a longer one being taken: it is skipped.
constexpr std::size_t window_size = 12;
constexpr std::size_t window_lead = 4;
constexpr std::size_t shortest_windowed = 16;
constexpr std::size_t window_fetch_ahead = 8;

// The windows the samples have, as bits in a table: two bits of one word per window, four to
// eight bits per window in all, so a window no sample has still passes about one time in ten.
class WindowFilter {
 public:
  explicit WindowFilter(std::size_t windows)
      : table_(std::max(10U, static_cast<unsigned>(std::bit_width(windows)) + 2)) {}

  void add(const std::uint8_t* window) { table_.add(mark(hash_of(window))); }

  bool may_hold(std::uint64_t hash) const { return table_.may_hold(mark(hash)); }

  void prefetch(std::uint64_t hash) const { table_.fetch(mark(hash)); }

  static std::uint64_t hash_of(const std::uint8_t* window) {
    static_assert(window_size - gram_size == sizeof(std::uint32_t));
    std::uint32_t tail = 0;
    std::memcpy(&tail, window + gram_size, window_size - gram_size);
    const std::uint64_t mixed = mix(gram_at(window), tail);
    return mixed ^ (mixed >> 31);
  }

 private:
  BitFilter::Mark mark(std::uint64_t hash) const { return table_.mark(hash, hash); }

  BitFilter table_;
};

// Grams at every `step`-th position of each run, grouped by hash. A match of at least
// gram_size + step - 1 bytes holds a whole sampled gram within its first `step` bytes, so a
// search looks up the needle's grams at offsets 0 .. step - 1 and checks the bytes before.
template <typename Position>
class SampledGrams final : public MatchIndex {
 public:
  SampledGrams(ByteView old_data, std::vector<OldRun> runs, std::size_t step, bool windowed, unsigned threads)
      : old_(old_data), runs_(std::move(runs)), step_(step) {
    const auto position_bits = static_cast<unsigned>(std::bit_width(old_.size()));
    if (const unsigned room = 8 * sizeof(Position) - std::min<unsigned>(position_bits, 8 * sizeof(Position)); room > 0) {
      lead_shift_ = position_bits;
      lead_mask_ = static_cast<Position>((Position{1} << std::min(room, 8U)) - 1);
      position_mask_ = static_cast<Position>((Position{1} << position_bits) - 1);
    }
    std::size_t samples = 0;
    for_each_sample([&](std::size_t, std::uint64_t, const OldRun&) { ++samples; });
    if (windowed) windows_.emplace(2 * samples);
    // At most one bucket per sample: the table costs no more than the positions.
    const auto bits = std::max(10U, static_cast<unsigned>(std::bit_width(std::max<std::size_t>(samples, 1))) - 1);
    bucket_bits_ = bits;
    bucket_starts_.assign((std::size_t{1} << bits) + 1, 0);
    // Entry b + 1 first holds where bucket b starts; filling advances it to where bucket b
    // ends, which is where b + 1 starts. So the counts go two entries up (the last bucket's
    // count is not needed), and no second table is. The window filter is filled meanwhile.
    parallel_for(windows_ ? 2 : 1, threads, [&](std::size_t task) {
      if (task == 0) {
        for_each_sample([&](std::size_t, std::uint64_t gram, const OldRun&) {
          if (const std::size_t counted = bucket(gram) + 2; counted < bucket_starts_.size()) ++bucket_starts_[counted];
        });
        return;
      }
      for_each_sample([&](std::size_t at, std::uint64_t, const OldRun& run) {
        if (at + window_size <= static_cast<std::size_t>(run.start + run.length)) windows_->add(old_.data() + at);
        if (at >= static_cast<std::size_t>(run.start) + window_lead) windows_->add(old_.data() + at - window_lead);
      });
    });
    for (std::size_t b = 2; b < bucket_starts_.size(); ++b) bucket_starts_[b] += bucket_starts_[b - 1];
    positions_.resize(samples);
    // Each thread goes over all the samples and files those of its own range of buckets, in
    // order of position as one pass would.
    const std::size_t buckets = bucket_starts_.size() - 1;
    const unsigned parts = std::max(1U, threads);
    parallel_for(parts, threads, [&](std::size_t part) {
      const std::size_t first = buckets * part / parts;
      const std::size_t last = buckets * (part + 1) / parts;
      for_each_sample([&](std::size_t at, std::uint64_t gram, const OldRun&) {
        if (const std::size_t b = bucket(gram); b >= first && b < last) positions_[bucket_starts_[b + 1]++] = entry_for(at);
      });
    });
    // Each hash sorts on its own, so the work splits across threads without changing the result.
    constexpr std::size_t buckets_per_task = 4096;
    parallel_for((buckets + buckets_per_task - 1) / buckets_per_task, threads, [&](std::size_t task) {
      std::vector<KeyedSample> keyed;
      const std::size_t end = std::min(buckets, (task + 1) * buckets_per_task);
      for (std::size_t b = task * buckets_per_task; b < end; ++b) {
        if (bucket_starts_[b + 1] - bucket_starts_[b] < 2) continue;
        sort_bucket(slot(bucket_starts_[b]), slot(bucket_starts_[b + 1]), slot(bucket_starts_[end]), keyed);
      }
    });
  }

  bool wide_positions() const override { return sizeof(Position) == 8; }

  MatchCandidate longest_match(ByteView needle, std::size_t limit, std::size_t min_length) const override {
    limit = std::min(limit, needle.size());
    MatchCandidate best;
    if (positions_.empty() || limit < min_length) return best;
    // The lookups are independent: fetching all their table entries first lets the memory
    // system serve them at once rather than one after another.
    const std::size_t offsets = std::min(step_, limit - gram_size + 1);
    // The offsets worth a lookup: all of them, or those whose window some sample has. This
    // and the arrays below are filled before they are read, and left uncleared: clearing
    // them took 4% of the searches' time in a profile.
    std::array<std::size_t, max_step> probed;
    std::size_t probes = 0;
    if (windows_) {
      // Offsets j and j + window_lead share a window: there are few more windows than
      // window_lead, each looked up once.
      const std::size_t windows = offsets > window_lead ? std::max(window_lead, offsets - window_lead) : offsets;
      std::array<std::uint64_t, max_step> hashes;
      // Searches mostly come a byte or a few apart: of the windows of the search
      // window_fetch_ahead bytes on, the last is fetched now, as its word is read at random.
      if (needle.size() >= window_fetch_ahead + windows - 1 + window_size) {
        windows_->prefetch(WindowFilter::hash_of(needle.data() + window_fetch_ahead + windows - 1));
      }
      for (std::size_t w = 0; w < windows; ++w) {
        hashes[w] = WindowFilter::hash_of(needle.data() + w);
        windows_->prefetch(hashes[w]);
      }
      std::array<bool, max_step> held;
      for (std::size_t w = 0; w < windows; ++w) held[w] = windows_->may_hold(hashes[w]);
      for (std::size_t j = 0; j < offsets; ++j) {
        if (held[j < window_lead ? j : j - window_lead]) probed[probes++] = j;
      }
    } else {
      for (std::size_t j = 0; j < offsets; ++j) probed[probes++] = j;
    }
    std::array<std::size_t, max_step> buckets;
    for (std::size_t k = 0; k < probes; ++k) {
      buckets[k] = bucket(gram_at(needle.data() + probed[k]));
      __builtin_prefetch(&bucket_starts_[buckets[k]]);
    }
    // A search first reads the middle of its bucket.
    for (std::size_t k = 0; k < probes; ++k) {
      const Position start = bucket_starts_[buckets[k]];
      __builtin_prefetch(positions_.data() + start + (bucket_starts_[buckets[k] + 1] - start) / 2);
    }
    for (std::size_t k = 0; k < probes; ++k) {
      const std::size_t j = probed[k];
      const std::uint8_t* tail = needle.data() + j;
      const std::size_t tail_size = std::min(sort_depth, limit - j);
      const std::size_t b = buckets[k];
      const auto first = slot(bucket_starts_[b]);
      const auto last = slot(bucket_starts_[b + 1]);
      if (first == last) continue;
      const auto middle = std::partition_point(first, last, [&](Position entry) {
        const std::size_t at = where(entry);
        const std::size_t room = std::min(tail_size, old_.size() - at);
        const std::size_t same = common_prefix(old_.data() + at, tail, room);
        return same == room ? room < tail_size : old_[at + same] < tail[same];
      });
      // No match through this lookup can be longer than j bytes and as many more as any sample
      // agrees with the tail; and none agrees longer than the two either side of where the
      // tail sorts, when both have the tail's length of bytes after them. Where that bound
      // cannot reach past the best so far, nor to min_length, the lookup is done.
      if (const auto reach = tail_reach(first, middle, last, tail, tail_size);
          reach < tail_size && j + reach <= std::max(static_cast<std::size_t>(best.length), min_length - 1)) {
        continue;
      }
      const auto begin = middle - std::min<std::ptrdiff_t>(middle - first, max_candidates / 2);
      const auto end = begin + std::min<std::ptrdiff_t>(last - begin, max_candidates);
      // Past the sample, a match must hold the needle's bytes before the gram: a candidate's
      // lead tells most that do not from those that may, without reading the old file.
      const Position lead = j == 0 ? 0 : lead_of_byte(needle[j - 1]);
      for (auto candidate = begin; candidate != end; ++candidate) {
        if (j > 0 && lead_of(*candidate) != lead) continue;
        const std::size_t sample = where(*candidate);
        if (sample < j) continue;
        const std::size_t start = sample - j;
        const auto known = static_cast<std::size_t>(best.length);
        // Only a candidate that reaches past the best so far is worth comparing whole.
        const std::size_t room = std::min(limit, old_.size() - start);
        if (room <= known || old_[start + known] != needle[known]) continue;
        std::size_t length = common_prefix(old_.data() + start, needle.data(), room);
        if (length <= known) continue;
        // The match must lie inside the run that holds the sample: runs are not adjacent.
        const OldRun& run = run_of(sample);
        if (start < static_cast<std::size_t>(run.start)) continue;
        length = std::min(length, static_cast<std::size_t>(run.start + run.length) - start);
        if (length > known) best = {static_cast<std::int64_t>(start), static_cast<std::int64_t>(length)};
      }
    }
    if (best.length < static_cast<std::int64_t>(min_length)) return {};
    return best;
  }

 private:
  using Slot = typename std::vector<Position>::const_iterator;

  // How many bytes of the tail the samples of [first, last) agree with at most, given where
  // it sorts among them (`middle`): the longer agreement of the samples either side, as the
  // ones further out agree no longer. A sample with fewer bytes after it than the tail sorts
  // by position among those it is a prefix of, which voids that rule: then the whole tail.
  std::size_t tail_reach(Slot first, Slot middle, Slot last, const std::uint8_t* tail, std::size_t tail_size) const {
    std::size_t reach = 0;
    for (const auto side : {middle == first ? last : middle - 1, middle}) {
      if (side == last) continue;
      const std::size_t at = where(*side);
      if (old_.size() - at < tail_size) return tail_size;
      reach = std::max(reach, common_prefix(old_.data() + at, tail, tail_size));
    }
    return reach;
  }

  // Calls visit(position, gram, run) for every sampled gram, in order of position. A gram equal
  // to the sample before it adds little: a run of one byte value is found from its start.
  template <typename Visit>
  void for_each_sample(Visit&& visit) const {
    for (const OldRun& run : runs_) {
      const auto run_end = static_cast<std::size_t>(run.start + run.length);
      std::uint64_t previous = 0;
      for (auto at = static_cast<std::size_t>(run.start); at + gram_size <= run_end; at += step_) {
        const std::uint64_t gram = gram_at(old_.data() + at);
        if (at == static_cast<std::size_t>(run.start) || gram != previous) visit(at, gram, run);
        previous = gram;
      }
    }
  }

  // The following bytes decide, up to sort_depth; then the position, so the order (and the
  // patch) never depends on how the sort went about it. The first `from` bytes are known to
  // be the same.
  bool sorts_before(Position x, Position y, std::size_t from = 0) const {
    const std::size_t a = where(x);
    const std::size_t b = where(y);
    const std::size_t room = std::min({sort_depth, old_.size() - a, old_.size() - b});
    const std::size_t same = from + common_prefix(old_.data() + a + from, old_.data() + b + from, room - from);
    if (same < room) return old_[a + same] < old_[b + same];
    return a < b;
  }

  // A sample's entry with its first key_size bytes read as numbers that order alike: most
  // comparisons of a bucket's samples then read no old bytes.
  static constexpr std::size_t key_size = 12;
  struct KeyedSample {
    std::uint64_t head;  // the gram
    std::uint32_t next;  // the 4 bytes after it
    Position entry;
  };
  // Buckets larger than this sort by reading the old bytes throughout: the keys of one sort
  // stay at a few tens of KB, which adds nothing to what a create holds at most.
  static constexpr std::size_t max_keyed = std::size_t{1} << 11;

  static std::uint64_t ordered(const std::uint8_t* at) {
    std::uint64_t value = gram_at(at);
    if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
    return value;
  }
  static std::uint32_t ordered_word(const std::uint8_t* at) {
    std::uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap32(value);
    return value;
  }

  // Sorts the bucket [first, last). Its keys are read from samples all over the old file: the
  // samples a little further on, up to `fetch_end`, are fetched meanwhile.
  void sort_bucket(typename std::vector<Position>::iterator first, typename std::vector<Position>::iterator last,
                   typename std::vector<Position>::iterator fetch_end, std::vector<KeyedSample>& keyed) const {
    constexpr std::ptrdiff_t fetch_ahead = 16;
    const auto count = static_cast<std::size_t>(last - first);
    // Keys only order samples with sort_depth bytes after them, as the others compare shorter.
    const bool keys_order = count <= max_keyed && std::all_of(first, last, [&](Position sample) {
      return old_.size() - where(sample) >= sort_depth;
    });
    if (!keys_order) {
      std::sort(first, last, [&](Position x, Position y) { return sorts_before(x, y); });
      return;
    }
    keyed.clear();
    for (auto sample = first; sample != last; ++sample) {
      if (fetch_end - sample > fetch_ahead) __builtin_prefetch(old_.data() + where(sample[fetch_ahead]));
      const std::uint8_t* at = old_.data() + where(*sample);
      keyed.push_back({ordered(at), ordered_word(at + gram_size), *sample});
    }
    std::sort(keyed.begin(), keyed.end(), [&](const KeyedSample& x, const KeyedSample& y) {
      if (x.head != y.head) return x.head < y.head;
      if (x.next != y.next) return x.next < y.next;
      return sorts_before(x.entry, y.entry, key_size);
    });
    std::transform(keyed.begin(), keyed.end(), first, [](const KeyedSample& sample) { return sample.entry; });
  }

  std::size_t bucket(std::uint64_t gram) const {
    return slot_of(gram, bucket_bits_);
  }

  typename std::vector<Position>::const_iterator slot(Position index) const {
    return positions_.begin() + static_cast<std::ptrdiff_t>(index);
  }
  typename std::vector<Position>::iterator slot(Position index) {
    return positions_.begin() + static_cast<std::ptrdiff_t>(index);
  }

  const OldRun& run_of(std::size_t at) const {
    const auto next = std::upper_bound(runs_.begin(), runs_.end(), static_cast<std::int64_t>(at),
                                       [](std::int64_t value, const OldRun& run) { return value < run.start; });
    return *(next - 1);
  }

  // An entry of the table holds a sample's position and, in the bits above it that positions
  // in the old file never use (up to eight), the low bits of the byte before the sample: its
  // lead. With no bits to spare, every lead is 0.
  std::size_t where(Position entry) const { return static_cast<std::size_t>(entry & position_mask_); }
  Position lead_of(Position entry) const { return static_cast<Position>((entry >> lead_shift_) & lead_mask_); }
  Position lead_of_byte(std::uint8_t byte) const { return static_cast<Position>(byte & lead_mask_); }
  Position entry_for(std::size_t at) const {
    const Position lead = at == 0 ? 0 : lead_of_byte(old_[at - 1]);
    return static_cast<Position>(static_cast<Position>(at) | static_cast<Position>(lead << lead_shift_));
  }

  ByteView old_;
  std::vector<OldRun> runs_;
  unsigned lead_shift_ = 0;
  Position lead_mask_ = 0;
  Position position_mask_ = std::numeric_limits<Position>::max();
  std::size_t step_;
  unsigned bucket_bits_ = 1;
  std::vector<Position> bucket_starts_;
  std::vector<Position> positions_;
  std::optional<WindowFilter> windows_;  // where no match shorter than shortest_windowed is sought
};

}  // namespace

std::unique_ptr<MatchIndex> build_gram_index(ByteView old_data, const std::vector<OldRun>& runs,
                                             std::size_t shortest, std::size_t wide_threshold, unsigned threads) {
  const std::size_t step = std::min(max_step, std::max(shortest, gram_size) - gram_size + 1);
  const bool wide =
      old_data.size() >= wide_threshold || old_data.size() > std::numeric_limits<std::uint32_t>::max();
  const bool windowed = shortest >= shortest_windowed;
  if (wide) return std::make_unique<SampledGrams<std::uint64_t>>(old_data, runs, step, windowed, threads);
  return std::make_unique<SampledGrams<std::uint32_t>>(old_data, runs, step, windowed, threads);
}

}  // namespace deltaforge::detail
