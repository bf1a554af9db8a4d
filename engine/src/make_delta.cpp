// make_delta: plans the segments (matcher.cpp, then alignment_path.cpp), chooses among
// plans the one whose triples compress smallest, streams its differences and literal bytes
// through the compressor, and lays out the patch (patch_layout.cpp). The control stream
// ends with the record of the two files (file_record.hpp).

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "alignment_path.hpp"
#include "bzip2/compress.hpp"
#include "control_triple.hpp"
#include "engine_boundary.hpp"
#include "file_record.hpp"
#include "literal_cover.hpp"
#include "match_pruning.hpp"
#include "matcher.hpp"
#include "parallel.hpp"
#include "patch_layout.hpp"
#include "plan_replay.hpp"
#include "seek_settling.hpp"

namespace deltaforge {
namespace {

using detail::Segment;

// PlacedTriple: a control triple with where its bytes come from: diff_length bytes of new
// at new_start coded against old at old_start, then extra_length literal bytes.
struct PlacedTriple {
  std::int64_t new_start;
  std::int64_t old_start;
  std::int64_t diff_length;
  std::int64_t extra_length;
  std::int64_t seek;
};

std::vector<PlacedTriple> triples_for(const std::vector<Segment>& segments, std::int64_t new_size) {
  std::vector<PlacedTriple> triples;
  if (segments.empty()) {
    if (new_size > 0) triples.push_back({0, 0, 0, new_size, 0});
    return triples;
  }
  triples.reserve(segments.size() + 1);
  // The first triple's differences are taken from old position 0: reach the first
  // segment's alignment with a leading triple of literal bytes only.
  const Segment& first = segments.front();
  if (first.new_start > 0 || first.old_start != 0) triples.push_back({0, 0, 0, first.new_start, first.old_start});
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    const bool last = i + 1 == segments.size();
    const std::int64_t extra_end = last ? new_size : segments[i + 1].new_start;
    const std::int64_t seek = last ? 0 : segments[i + 1].old_start - (segment.old_start + segment.length);
    triples.push_back({segment.new_start, segment.old_start, segment.length, extra_end - segment.new_end(), seek});
  }
  return triples;
}

// The triples, encoded, then the record of the files.
Bytes control_bytes(const std::vector<PlacedTriple>& triples, ByteView record) {
  Bytes control(triples.size() * detail::triple_size + record.size());
  std::uint8_t* out = control.data();
  for (const PlacedTriple& triple : triples) {
    detail::encode_triple({triple.diff_length, triple.extra_length, triple.seek}, out);
    out += detail::triple_size;
  }
  std::copy(record.begin(), record.end(), out);
  return control;
}

// Hands out the bytes of one stream, triple by triple, without building the stream in memory:
// the compressor pulls them through operator(), which returns 0 once the stream is done.
class TripleStream {
 public:
  enum class Kind { differences, literals };

  TripleStream(const std::vector<PlacedTriple>& triples, ByteView old_data, ByteView new_data, Kind kind)
      : triples_(triples), old_(old_data), new_(new_data), kind_(kind) {}

  std::size_t operator()(std::uint8_t* out, std::size_t capacity) {
    std::size_t written = 0;
    while (written < capacity && triple_ < triples_.size()) {
      const PlacedTriple& triple = triples_[triple_];
      const std::int64_t length = kind_ == Kind::differences ? triple.diff_length : triple.extra_length;
      const auto count = static_cast<std::size_t>(std::min<std::int64_t>(length - done_, static_cast<std::int64_t>(capacity - written)));
      if (kind_ == Kind::differences) {
        const std::uint8_t* from_new = new_.data() + triple.new_start + done_;
        const std::uint8_t* from_old = old_.data() + triple.old_start + done_;
        for (std::size_t i = 0; i < count; ++i) out[written + i] = static_cast<std::uint8_t>(from_new[i] - from_old[i]);
      } else {
        std::copy_n(new_.data() + triple.new_start + triple.diff_length + done_, count, out + written);
      }
      written += count;
      done_ += static_cast<std::int64_t>(count);
      if (done_ == length) {
        ++triple_;
        done_ = 0;
      }
    }
    return written;
  }

 private:
  const std::vector<PlacedTriple>& triples_;
  ByteView old_;
  ByteView new_;
  Kind kind_;
  std::size_t triple_ = 0;  // the triple being handed out; triples_.size() once all are
  std::int64_t done_ = 0;   // how many of its bytes of this stream are handed out
};

// How large the difference stream's blocks should be depends on the data: where literals
// are expensive (machine code), small (1 MB) pieces follow its changing statistics best;
// in a long stream of several packages, pieces of 8 MB follow one package, then the next;
// elsewhere (one package, sparse files) blocks as full as possible pay their coding tables
// least often. A stream almost all zeros (under a compressed byte per `sparse_ratio`) fills
// a block only after tens of megabytes, and its few differences are lost among the coding
// tables of many small blocks; where the piece limit cut such a stream, it is also
// compressed without the limit, which costs little as it codes to little, and the smaller
// is kept.
Bytes compress_differences(const std::vector<PlacedTriple>& triples, ByteView old_data, ByteView new_data,
                           std::int64_t mismatch_weight, unsigned threads) {
  constexpr std::int64_t large_blocks_below = std::int64_t{48} << 20;
  constexpr std::int64_t sparse_ratio = 1000;
  std::int64_t total = 0;
  for (const PlacedTriple& triple : triples) total += triple.diff_length;
  std::size_t max_piece = detail::default_max_piece;
  if (total < large_blocks_below) max_piece = mismatch_weight <= 1 ? std::size_t{1} << 20 : detail::no_max_piece;
  const auto compressed = [&](std::size_t limit, bool* cut) {
    return detail::bzip2_compress_parallel(TripleStream(triples, old_data, new_data, TripleStream::Kind::differences),
                                           threads, limit, cut);
  };
  bool cut = false;
  Bytes pieces = compressed(max_piece, &cut);
  if (!cut || static_cast<std::int64_t>(pieces.size()) * sparse_ratio >= total) return pieces;
  Bytes whole = compressed(detail::no_max_piece, nullptr);
  return whole.size() < pieces.size() ? whole : pieces;
}

// A plan's control and literal streams, compressed: what the other plans for the same bytes
// trade between.
struct SideStreams {
  Bytes control;
  Bytes literals;

  std::size_t size() const { return control.size() + literals.size(); }
};

// The two streams are compressed side by side, each on its share of the threads.
SideStreams compress_side_streams(const std::vector<PlacedTriple>& triples, ByteView old_data, ByteView new_data,
                                  ByteView record, unsigned threads) {
  SideStreams streams;
  const unsigned each = std::max(1U, threads / 2);
  detail::parallel_for(2, threads, [&](std::size_t i) {
    if (i == 0) {
      streams.control = detail::bzip2_compress_parallel(control_bytes(triples, record), each);
    } else {
      streams.literals =
          detail::bzip2_compress_parallel(TripleStream(triples, old_data, new_data, TripleStream::Kind::literals), each);
    }
  });
  return streams;
}

// The new bytes a plan leaves literal, as ranges in order, adjacent ones joined: two plans
// with the same ranges have the same literal stream.
std::vector<std::pair<std::int64_t, std::int64_t>> literal_ranges(const std::vector<PlacedTriple>& triples) {
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  for (const PlacedTriple& triple : triples) {
    if (triple.extra_length == 0) continue;
    const std::int64_t start = triple.new_start + triple.diff_length;
    if (!ranges.empty() && ranges.back().second == start) {
      ranges.back().second += triple.extra_length;
    } else {
      ranges.emplace_back(start, start + triple.extra_length);
    }
  }
  return ranges;
}

// A handful of literal bytes cost a literal stream of their own, whose bzip2 block pays for
// its coding tables. Coded instead as differences against the old bytes their triple would
// pass over (the seek shrinks by as much), they cost a few bytes each among the differences
// (see folded_cost), and the literal stream is left empty. Returns no triples when a triple
// cannot: its old bytes would run past the old file's end.
std::vector<PlacedTriple> fold_literals(std::vector<PlacedTriple> triples, std::int64_t old_size) {
  for (PlacedTriple& triple : triples) {
    if (triple.extra_length == 0) continue;
    if (triple.old_start + triple.diff_length + triple.extra_length > old_size) return {};
    triple.diff_length += triple.extra_length;
    triple.seek -= triple.extra_length;
    triple.extra_length = 0;
  }
  return triples;
}

// What a folded plan adds to the difference stream: its new nonzero differences. Among the
// long zero runs of a small update's differences each costs a few bytes (where it is and
// what it is), so this counts four.
std::size_t folded_cost(const std::vector<PlacedTriple>& triples, ByteView old_data, ByteView new_data) {
  std::size_t count = 0;
  for (const PlacedTriple& triple : triples) {
    for (std::int64_t i = 0; i < triple.extra_length; ++i) {
      const auto new_pos = static_cast<std::size_t>(triple.new_start + triple.diff_length + i);
      const auto old_pos = static_cast<std::size_t>(triple.old_start + triple.diff_length + i);
      if (new_data[new_pos] != old_data[old_pos]) ++count;
    }
  }
  return 4 * count;
}

// MeasuredTriples: a plan's triples with their side streams compressed: the final patch
// needs those of the plan chosen, and choosing compares them.
struct MeasuredTriples {
  std::vector<PlacedTriple> triples;
  SideStreams side_streams;
};

// Measures several plans at once. Each stream is compressed as a task of its own, the largest
// first, so that the threads stay busy to the end: a plan's literal stream is mostly one
// bzip2 block, which one thread compresses while another does the next plan's. A plan that
// leaves the same bytes literal as `lender` or a plan before it has the same literal stream,
// and takes theirs.
std::vector<MeasuredTriples> measured_together(std::vector<std::vector<PlacedTriple>> plans, const MeasuredTriples* lender,
                                               ByteView old_data, ByteView new_data, ByteView record, unsigned threads) {
  using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
  struct Task {
    std::size_t plan;
    bool literals;
    std::size_t bytes;  // how much it compresses
  };
  std::vector<MeasuredTriples> measures(plans.size());
  if (plans.empty()) return measures;
  std::vector<Ranges> ranges(plans.size());
  const Ranges lender_ranges = lender == nullptr ? Ranges{} : literal_ranges(lender->triples);
  std::vector<std::optional<std::size_t>> literals_of(plans.size());  // the plan whose stream it takes
  std::vector<Task> tasks;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    measures[i].triples = std::move(plans[i]);
    ranges[i] = literal_ranges(measures[i].triples);
    tasks.push_back({i, false, measures[i].triples.size() * detail::triple_size});
    if (lender != nullptr && ranges[i] == lender_ranges) continue;
    // The first plan before with the same ranges compresses its own stream.
    const auto same = std::find(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(i), ranges[i]);
    if (same != ranges.begin() + static_cast<std::ptrdiff_t>(i)) {
      literals_of[i] = static_cast<std::size_t>(same - ranges.begin());
      continue;
    }
    std::size_t literal_bytes = 0;
    for (const auto& [from, to] : ranges[i]) literal_bytes += static_cast<std::size_t>(to - from);
    tasks.push_back({i, true, literal_bytes});
  }
  std::stable_sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.bytes > b.bytes; });
  const unsigned each = std::max<unsigned>(1U, threads / static_cast<unsigned>(tasks.size()));
  detail::parallel_for(tasks.size(), threads, [&](std::size_t t) {
    MeasuredTriples& measure = measures[tasks[t].plan];
    if (tasks[t].literals) {
      measure.side_streams.literals = detail::bzip2_compress_parallel(
          TripleStream(measure.triples, old_data, new_data, TripleStream::Kind::literals), each);
    } else {
      measure.side_streams.control = detail::bzip2_compress_parallel(control_bytes(measure.triples, record), each);
    }
  });
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (literals_of[i]) {
      measures[i].side_streams.literals = measures[*literals_of[i]].side_streams.literals;
    } else if (lender != nullptr && ranges[i] == lender_ranges) {
      measures[i].side_streams.literals = lender->side_streams.literals;
    }
  }
  return measures;
}

// Plans with at least this many segments are only pruned of their short segments, by their
// estimated price, and have their seeks settled, which never adds a triple or a mismatch:
// comparing them as they compress would be slow, and there their control data is what
// matters.
constexpr std::size_t compare_below = 20'000;

std::vector<PlacedTriple> settled_triples(const std::vector<Segment>& segments, ByteView old_data, ByteView new_data,
                                          unsigned threads) {
  const std::vector<Segment> pruned = detail::prune_short_matches(old_data, new_data, segments, threads);
  const std::vector<Segment> settled = detail::settle_seeks(old_data, new_data, pruned, threads);
  return triples_for(settled.empty() ? pruned : settled, static_cast<std::int64_t>(new_data.size()));
}

// A plan may do better with other segments: without the short ones that cost more than
// their bytes would as literals; pieces of the bytes it leaves literal, taken from anywhere
// in the old file; repeated stretches of the new file planned alike; seeks settled where old
// copies serve alike; and what is left literal folded into the differences. Extra triples can
// cost more than the literals they save, changed seeks can stop triples repeating, and a
// literal stream that becomes empty saves its fixed cost too, so the plans are compared as
// they compress. For plans of fewer than compare_below segments.
//
// The alternatives are taken in that order, each where it compresses smaller than the plan
// chosen so far. Those made from the same plan are measured together (the plan itself with
// the first two, then the two replays) and then taken in turn: which of them was taken first
// changes no measure, as a plan's measure depends on its triples alone.
MeasuredTriples choose_triples(const std::vector<Segment>& segments, ByteView old_data, ByteView new_data,
                               ByteView record, unsigned threads) {
  constexpr std::int64_t fold_at_most = 1024;
  const auto new_size = static_cast<std::int64_t>(new_data.size());
  MeasuredTriples plan;
  std::vector<Segment> chosen;
  bool planned = false;
  // Measures the alternatives and takes each that compresses smaller than the plan chosen so
  // far. With no plan chosen yet, the first is taken as it stands.
  const auto take_smaller = [&](std::vector<std::vector<Segment>> alternatives) {
    std::vector<std::vector<PlacedTriple>> triples;
    triples.reserve(alternatives.size());
    for (const auto& alternative : alternatives) triples.push_back(triples_for(alternative, new_size));
    std::vector<MeasuredTriples> measures =
        measured_together(std::move(triples), planned ? &plan : nullptr, old_data, new_data, record, threads);
    for (std::size_t i = 0; i < alternatives.size(); ++i) {
      if (planned && (alternatives[i] == chosen || measures[i].side_streams.size() >= plan.side_streams.size())) continue;
      plan = std::move(measures[i]);
      chosen = std::move(alternatives[i]);
      planned = true;
    }
  };
  // Keeps those of `alternatives` that are any: not empty, and neither the plan chosen nor
  // one before them (which would measure the same and be turned down alike).
  const auto distinct = [&](std::vector<std::vector<Segment>> alternatives) {
    std::vector<std::vector<Segment>> kept;
    for (auto& alternative : alternatives) {
      if (alternative.empty() || alternative == chosen || std::find(kept.begin(), kept.end(), alternative) != kept.end()) {
        continue;
      }
      kept.push_back(std::move(alternative));
    }
    return kept;
  };
  std::vector<std::vector<Segment>> opening = distinct({detail::prune_short_matches(old_data, new_data, segments, threads),
                                                        detail::cover_literals(old_data, new_data, segments, threads)});
  std::erase(opening, segments);
  opening.insert(opening.begin(), segments);
  take_smaller(std::move(opening));
  std::array<std::vector<Segment>, 2> replays;
  detail::parallel_for(replays.size(), threads, [&](std::size_t i) {
    replays[i] = detail::replay_repeats(old_data, new_data, chosen, /*cut_at_parting=*/i == 1);
  });
  take_smaller(distinct({std::move(replays[0]), std::move(replays[1])}));
  take_smaller(distinct({detail::settle_seeks(old_data, new_data, chosen, threads)}));

  std::int64_t literal = 0;
  for (const PlacedTriple& triple : plan.triples) literal += triple.extra_length;
  if (literal == 0 || literal > fold_at_most) return plan;
  std::vector<PlacedTriple> folded_triples = fold_literals(plan.triples, static_cast<std::int64_t>(old_data.size()));
  if (folded_triples.empty()) return plan;
  std::vector<std::vector<PlacedTriple>> folded_plans;
  folded_plans.push_back(std::move(folded_triples));
  MeasuredTriples folded =
      std::move(measured_together(std::move(folded_plans), nullptr, old_data, new_data, record, threads).front());
  if (folded.side_streams.size() + folded_cost(plan.triples, old_data, new_data) < plan.side_streams.size()) return folded;
  return plan;
}

}  // namespace

namespace {

Bytes make_patch(ByteView old_data, ByteView new_data, const MakeOptions& options) {
  const unsigned threads = detail::resolve_thread_count(options.threads);
  // The record of the files hashes both whole, which nothing needs before the triples are
  // chosen: it is worked out on another thread meanwhile.
  detail::WorkAside<Bytes> record_aside(threads > 1 && old_data.size() + new_data.size() >= detail::hash_worth_a_thread,
                                        [old_data, new_data] { return detail::encode_record(detail::record_of(old_data, new_data)); });
  // Nor does the first matching pass need the mismatch weight: it is worked out on a thread
  // of its own, which takes up what the pass and the building of the index leave idle. For a
  // smaller new file there is less to take up, and the memory of the weight's compressors
  // (1 MB or so) would add to the most a create holds: it is worked out first, on all threads.
  constexpr std::size_t weigh_aside_from = std::size_t{16} << 20;
  const bool weigh_aside = threads > 1 && new_data.size() >= weigh_aside_from;
  detail::WorkAside<std::int64_t> weight_aside(
      weigh_aside, [new_data, workers = weigh_aside ? 1U : threads] { return detail::mismatch_weight_for(new_data, workers); });
  std::optional<std::int64_t> weight;
  if (!weigh_aside) weight = weight_aside.get();
  detail::MatchSettings settings;
  settings.threads = threads;
  settings.wide_index_threshold = options.wide_index_threshold;
  settings.progress = options.progress;
  settings.await_mismatch_weight = [&] {
    if (!weight) weight = weight_aside.get();
    return *weight;
  };
  const std::vector<Segment> segments = detail::plan_segments(old_data, new_data, settings);
  settings.mismatch_weight = settings.await_mismatch_weight();
  const std::vector<Segment> refined =
      detail::refine_alignments(old_data, new_data, segments, detail::path_costs(settings.mismatch_weight), threads);
  const Bytes record = record_aside.get();
  // A plan's three streams, compressed on `workers` threads: control, differences, literals.
  const auto streams_of = [&](const std::vector<Segment>& planned, unsigned workers) {
    if (planned.size() >= compare_below) {
      // Nothing to compare, so nothing waits for the side streams: they are compressed beside
      // the difference stream rather than before it, on half the threads, and it on all.
      const std::vector<PlacedTriple> triples = settled_triples(planned, old_data, new_data, workers);
      std::array<Bytes, 3> streams;
      detail::parallel_for(2, workers, [&](std::size_t i) {
        if (i == 0) {
          SideStreams side = compress_side_streams(triples, old_data, new_data, record, std::max(1U, workers / 2));
          streams[0] = std::move(side.control);
          streams[2] = std::move(side.literals);
        } else {
          streams[1] = compress_differences(triples, old_data, new_data, settings.mismatch_weight, workers);
        }
      });
      return streams;
    }
    MeasuredTriples plan = choose_triples(planned, old_data, new_data, record, workers);
    Bytes differences = compress_differences(plan.triples, old_data, new_data, settings.mismatch_weight, workers);
    return std::array<Bytes, 3>{std::move(plan.side_streams.control), std::move(differences),
                                std::move(plan.side_streams.literals)};
  };
  const auto total_size = [](const std::array<Bytes, 3>& streams) {
    return streams[0].size() + streams[1].size() + streams[2].size();
  };
  const auto patch_of = [&](const std::array<Bytes, 3>& streams) {
    return detail::lay_out_patch(static_cast<std::int64_t>(new_data.size()), streams[0], streams[1], streams[2]);
  };
  // The refined path is cheaper by the measure of a typical byte and triple. A small update's
  // few triples are anything but typical: they repeat across copies of the changed code and
  // compress to almost nothing, which the refined path can undo. There both plans are made,
  // side by side on half the threads each, and the smaller patch is kept.
  constexpr std::size_t compare_whole_below = 1000;
  if (segments.size() >= compare_whole_below || refined == segments) {
    return patch_of(streams_of(refined, threads));
  }
  std::array<std::array<Bytes, 3>, 2> both;
  detail::parallel_for(both.size(), threads, [&](std::size_t i) {
    both[i] = streams_of(i == 0 ? refined : segments, std::max(1U, threads / 2));
  });
  return patch_of(total_size(both[1]) < total_size(both[0]) ? both[1] : both[0]);
}

}  // namespace

Bytes make_delta(ByteView old_data, ByteView new_data, const MakeOptions& options) {
  return detail::at_engine_boundary([&] { return make_patch(old_data, new_data, options); });
}

}  // namespace deltaforge
