#include "match_pruning.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "match/byte_compare.hpp"
#include "hashing.hpp"
#include "parallel.hpp"

namespace deltaforge::detail {
namespace {

// Only segments this short are weighed: a longer match pays for its triple in all but
// the most repetitive text.
constexpr std::int64_t max_pruned = 256;
// A byte recurs when the `context` bytes on one side of it were next to it the last time the
// extra stream had them, within `reach` bytes: about the block size the compressor sorts at
// once.
constexpr std::size_t context = 5;
constexpr std::int64_t reach = 900'000;
// The table has a slot for each byte passed, up to 2^18 (2 MiB): a larger one, a slot for
// every byte within reach, finds hardly more and misses the cache twice as long.
constexpr unsigned min_table_bits = 10;
constexpr unsigned max_table_bits = 18;

// How well a byte's context foretells it. Firmly: the context has been followed by this byte
// every time of the last few. Loosely: by this byte last time only, or by it the time before
// (a context with two continuations, as indentation of two depths has). Or not at all.
enum Foretold : std::uint8_t { not_foretold = 0, foretold_firmly = 1, foretold_loosely = 2 };

// How many times in a row a context must have had the same continuation to foretell it firmly.
constexpr unsigned firm_run = 4;

// The two bytes that last followed each context in the extra stream, within reach. An entry
// holds the context's fingerprint (12 bits), how many times in a row (up to 15; 0 for an empty
// entry) it was followed by the byte that followed it last, that byte, the different one that
// followed before, and where it was last seen (its low 32 bits). Each is an estimate's error
// only: a clash of fingerprints in one slot, which costs a recurrence missed or, rarely, one
// counted wrongly, and an entry whose position is a multiple of 4 GiB out of date.
class ContextTable {
 public:
  // A table for an extra stream of `bytes` bytes.
  explicit ContextTable(std::int64_t bytes)
      : bits_(std::clamp(static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(std::min(bytes, reach)))),
                         min_table_bits, max_table_bits)),
        slots_(std::size_t{1} << bits_, 0) {}

  // What `previous` (the context bytes before a byte) is filed under.
  static std::uint64_t hash_of(std::uint64_t previous) { return mix(previous); }

  // Fetches the slot of `hash`, for a follow() a little later.
  void fetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[slot_of(hash)], 1); }

  // How `next` compares with what followed the context filed under `hash` within reach;
  // records that it follows it now, at extra-stream position `at`.
  Foretold follow(std::uint64_t hash, std::uint8_t next, std::int64_t at) {
    const auto fingerprint = static_cast<unsigned>(hash >> 52);
    std::uint64_t& slot = slots_[slot_of(hash)];
    const auto run = static_cast<unsigned>(slot >> 48) & 0xFU;
    const auto here = static_cast<std::uint32_t>(at);
    const bool known = run != 0 && static_cast<unsigned>(slot >> 52) == fingerprint &&
                       here - static_cast<std::uint32_t>(slot) <= static_cast<std::uint32_t>(reach);
    const auto last_byte = static_cast<std::uint8_t>(slot >> 40);
    const auto byte_before = static_cast<std::uint8_t>(slot >> 32);
    Foretold foretold = not_foretold;
    unsigned new_run = 1;
    std::uint8_t kept_before = next;
    if (known && last_byte == next) {
      foretold = run >= firm_run ? foretold_firmly : foretold_loosely;
      new_run = std::min(run + 1, 15U);
      kept_before = byte_before;
    } else if (known) {
      if (byte_before == next) foretold = foretold_loosely;
      kept_before = last_byte;
    }
    slot = std::uint64_t{fingerprint} << 52 | std::uint64_t{new_run} << 48 | std::uint64_t{next} << 40 |
           std::uint64_t{kept_before} << 32 | here;
    return foretold;
  }

 private:
  std::size_t slot_of(std::uint64_t hash) const { return static_cast<std::size_t>(hash >> (64 - bits_)); }

  unsigned bits_;
  std::vector<std::uint64_t> slots_;
};

// Of two marks of a byte, the one that foretells it, the firmer where both do.
std::uint8_t better_mark(std::uint8_t mark, std::uint8_t other) {
  if (other == not_foretold) return mark;
  return mark == not_foretold ? other : std::min(mark, other);
}

// A span of the extra stream as it would be with every short segment literal: literal
// bytes, or the bytes of the short segment `candidate` (an index in the plan).
struct Span {
  std::int64_t from;
  std::int64_t to;
  std::int64_t candidate;  // -1 for literal bytes
  std::size_t flags;       // where its bytes' flags start, for a candidate
  bool after_skip = false;  // whether literal bytes just before it are passed over
};

// Marks each candidate byte that recurs, in one direction: reading the spans forward, a
// byte recurs after its context; backward, before it. The compressor sorts bytes by what
// surrounds them, so either makes one cheap.
template <typename Order>
void mark_recurring(ByteView new_data, const std::vector<Span>& spans, Order order, bool backward,
                    std::vector<std::uint8_t>& recurs) {
  std::int64_t bytes = 0;
  for (const Span& span : spans) bytes += span.to - span.from;
  ContextTable table(bytes);
  // The table is too large for the cache: the bytes are read a batch at a time, each one's
  // slot fetched as it is read, and then looked up in order, the first slots in by then.
  struct Lookup {
    std::uint64_t hash;
    std::int64_t at;
    std::uint8_t* mark;  // a candidate byte's, or none
    std::uint8_t byte;
  };
  constexpr std::size_t batch = 32;
  std::array<Lookup, batch> lookups{};
  std::size_t waiting = 0;
  const auto look_up = [&] {
    for (std::size_t w = 0; w < waiting; ++w) {
      const Lookup& lookup = lookups[w];
      const Foretold foretold = table.follow(lookup.hash, lookup.byte, lookup.at);
      if (lookup.mark != nullptr) *lookup.mark = better_mark(*lookup.mark, foretold);
    }
    waiting = 0;
  };
  std::uint64_t gram = 0;
  std::int64_t at = 0;
  constexpr std::uint64_t gram_mask = (std::uint64_t{1} << (8 * context)) - 1;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    const Span& span = spans[order(k)];
    const std::int64_t length = span.to - span.from;
    // Nothing seen before bytes passed over is within reach after them.
    if (span.after_skip && !backward) at += reach;
    for (std::int64_t i = 0; i < length; ++i, ++at) {
      const std::int64_t offset = backward ? length - 1 - i : i;
      const std::uint8_t byte = new_data[static_cast<std::size_t>(span.from + offset)];
      // The first bytes have no context, and nothing foretells them.
      if (at >= static_cast<std::int64_t>(context)) {
        const std::uint64_t hash = ContextTable::hash_of(gram);
        table.fetch(hash);
        std::uint8_t* mark = span.candidate >= 0 ? &recurs[span.flags + static_cast<std::size_t>(offset)] : nullptr;
        lookups[waiting++] = {hash, at, mark, byte};
        if (waiting == batch) look_up();
      }
      gram = (gram << 8 | byte) & gram_mask;
    }
    if (span.after_skip && backward) at += reach;
  }
  look_up();
}

// What leaving segment `i` out of the plan saves in control data: its triple, whose seek
// leads to the next segment, and the seek into it, replaced by one straight to the next.
std::int64_t triple_saved(const std::vector<Segment>& segments, std::size_t i, const Prices& prices) {
  const Segment& segment = segments[i];
  const std::int64_t previous_end = i == 0 ? 0 : segments[i - 1].old_start + segments[i - 1].length;
  const bool last = i + 1 == segments.size();
  const std::int64_t next_start = last ? 0 : segments[i + 1].old_start;
  const std::int64_t seek_in = prices.seek(segment.old_start - previous_end);
  const std::int64_t seek_out = last ? 0 : prices.seek(next_start - segment.old_start - segment.length);
  const std::int64_t seek_past = last ? 0 : prices.seek(next_start - previous_end);
  return prices.triple_lengths + seek_in + seek_out - seek_past;
}

// The spans of `stream` (the whole extra stream, in order) that matter to its candidates:
// literal bytes further than the reach from every candidate foretell none of their bytes and
// are left out, the span after each gap marked.
std::vector<Span> within_reach_of_candidates(const std::vector<Span>& stream) {
  // Where each span starts in the extra stream, and where the last candidate before it ends.
  std::vector<std::int64_t> starts(stream.size() + 1, 0);
  for (std::size_t k = 0; k < stream.size(); ++k) starts[k + 1] = starts[k] + (stream[k].to - stream[k].from);
  std::vector<std::int64_t> candidate_before(stream.size(), -2 * reach);
  std::int64_t last_end = -2 * reach;
  for (std::size_t k = 0; k < stream.size(); ++k) {
    candidate_before[k] = last_end;
    if (stream[k].candidate >= 0) last_end = starts[k + 1];
  }
  std::vector<Span> spans;
  std::int64_t next_start = starts.back() + 2 * reach;  // where the first candidate after starts
  for (std::size_t k = stream.size(); k-- > 0;) {
    const Span& span = stream[k];
    if (span.candidate >= 0) next_start = starts[k];
    // The head within reach of the candidate before, the tail within reach of the one after.
    const std::int64_t length = span.to - span.from;
    const std::int64_t head = std::clamp<std::int64_t>(candidate_before[k] + reach - starts[k], 0, length);
    const std::int64_t tail = std::clamp<std::int64_t>(starts[k + 1] - (next_start - reach), 0, length);
    if (span.candidate >= 0 || head + tail >= length) {
      spans.push_back(span);
      continue;
    }
    // Spans are gathered from the last; the one after the gap is the last gathered so far.
    if (tail > 0) {
      spans.push_back({span.to - tail, span.to, -1, 0, true});
    } else if (!spans.empty()) {
      spans.back().after_skip = true;
    }
    if (head > 0) spans.push_back({span.from, span.from + head, -1, 0});
  }
  std::reverse(spans.begin(), spans.end());
  return spans;
}

}  // namespace

std::vector<Segment> prune_short_matches(ByteView old_data, ByteView new_data, const std::vector<Segment>& segments,
                                         unsigned threads, const Prices& prices) {
  // The extra stream as it would be if every short segment went literal. Each short segment
  // is priced as literal bytes in it: those whose surroundings recur there cost little (the
  // structure of a text file repeats), the rest cost what literal bytes do.
  std::vector<Span> stream;
  std::size_t flag_count = 0;
  std::int64_t cursor = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    if (segment.new_start > cursor) stream.push_back({cursor, segment.new_start, -1, 0});
    cursor = segment.new_end();
    if (segment.length > max_pruned) continue;
    stream.push_back({segment.new_start, segment.new_end(), static_cast<std::int64_t>(i), flag_count});
    flag_count += static_cast<std::size_t>(segment.length);
  }
  if (flag_count == 0) return segments;
  if (static_cast<std::int64_t>(new_data.size()) > cursor) {
    stream.push_back({cursor, static_cast<std::int64_t>(new_data.size()), -1, 0});
  }
  const std::vector<Span> spans = within_reach_of_candidates(stream);

  // Each direction marks flags of its own, so the two read the stream side by side; a byte
  // then keeps the better of its two marks.
  std::array<std::vector<std::uint8_t>, 2> marks;
  parallel_for(marks.size(), threads, [&](std::size_t direction) {
    marks[direction].assign(flag_count, not_foretold);
    if (direction == 0) {
      mark_recurring(new_data, spans, [](std::size_t k) { return k; }, false, marks[0]);
    } else {
      mark_recurring(new_data, spans, [&](std::size_t k) { return spans.size() - 1 - k; }, true, marks[1]);
    }
  });
  std::vector<std::uint8_t>& recurs = marks[0];
  for (std::size_t i = 0; i < flag_count; ++i) recurs[i] = better_mark(recurs[i], marks[1][i]);
  std::vector<std::uint8_t>().swap(marks[1]);

  std::vector<bool> dropped(segments.size(), false);
  for (const Span& span : spans) {
    if (span.candidate < 0) continue;
    const Segment& segment = segments[static_cast<std::size_t>(span.candidate)];
    const auto flags = recurs.begin() + static_cast<std::ptrdiff_t>(span.flags);
    const std::int64_t firm = std::count(flags, flags + segment.length, std::uint8_t{foretold_firmly});
    const std::int64_t loose = std::count(flags, flags + segment.length, std::uint8_t{foretold_loosely});
    const auto mismatches = static_cast<std::int64_t>(
        count_mismatches(new_data.data() + segment.new_start, old_data.data() + segment.old_start,
                         static_cast<std::size_t>(segment.length)));
    const std::int64_t as_match = triple_saved(segments, static_cast<std::size_t>(span.candidate), prices) +
                                  mismatches * prices.mismatch;
    const std::int64_t as_literal =
        firm * prices.foretold_firmly + loose * prices.foretold_loosely + (segment.length - firm - loose) * prices.novel;
    dropped[static_cast<std::size_t>(span.candidate)] = as_literal < as_match;
  }
  std::vector<Segment> kept;
  kept.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!dropped[i]) kept.push_back(segments[i]);
  }
  return kept;
}

}  // namespace deltaforge::detail
