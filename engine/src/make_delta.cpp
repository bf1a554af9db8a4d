// make_delta: plans the segments (matcher.cpp, then plan/alignment_path.cpp), chooses among
// plans the one whose triples compress smallest (plan/plan_choice.cpp), streams its
// differences and literal bytes through the compressor, and lays out the patch
// (patch_layout.cpp). The control stream ends with the record of the two files
// (file_record.hpp).

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "bzip2/compress.hpp"
#include "engine_boundary.hpp"
#include "format/file_record.hpp"
#include "match/matcher.hpp"
#include "parallel.hpp"
#include "format/patch_layout.hpp"
#include "plan/alignment_path.hpp"
#include "plan/placed_triples.hpp"
#include "plan/plan_choice.hpp"
#include "plan/plan_trial.hpp"

namespace deltaforge {
namespace {

using detail::PlacedTriple;
using detail::Segment;
using detail::TripleStream;

std::int64_t difference_bytes(const std::vector<PlacedTriple>& triples) {
  std::int64_t total = 0;
  for (const PlacedTriple& triple : triples) total += triple.diff_length;
  return total;
}

// How large the difference stream's blocks should be depends on the data: where literals
// are expensive (machine code), small (1 MB) pieces follow its changing statistics best;
// in a long stream of several packages, pieces of 8 MB follow one package, then the next;
// elsewhere (one package, sparse files) blocks as full as possible pay their coding tables
// least often. A stream almost all zeros (under a compressed byte per `sparse_ratio`) fills
// a block only after tens of megabytes, and its few differences are lost among the coding
// tables of many small blocks; where the piece limit cut such a stream, it is also
// compressed without the limit, which costs little as it codes to little, and the smaller
// is kept (settled_differences).
detail::StreamRequest difference_request(const std::vector<PlacedTriple>& triples, ByteView old_data, ByteView new_data,
                                         std::int64_t mismatch_weight) {
  constexpr std::int64_t large_blocks_below = std::int64_t{48} << 20;
  std::size_t max_piece = detail::default_max_piece;
  if (difference_bytes(triples) < large_blocks_below) {
    max_piece = mismatch_weight <= 1 ? std::size_t{1} << 20 : detail::no_max_piece;
  }
  return {TripleStream(triples, old_data, new_data, TripleStream::Kind::differences), max_piece};
}

// The difference stream, given as difference_request compresses it (`pieces`): that, or for
// a sparse stream the limit cut, the smaller of it and the stream compressed whole.
Bytes settled_differences(detail::WrittenStream pieces, const std::vector<PlacedTriple>& triples, ByteView old_data,
                          ByteView new_data, unsigned threads) {
  constexpr std::int64_t sparse_ratio = 1000;
  if (!pieces.cut_at_max_piece || static_cast<std::int64_t>(pieces.bytes.size()) * sparse_ratio >= difference_bytes(triples)) {
    return std::move(pieces.bytes);
  }
  Bytes whole = detail::bzip2_compress_parallel(TripleStream(triples, old_data, new_data, TripleStream::Kind::differences),
                                                threads, detail::no_max_piece);
  return whole.size() < pieces.bytes.size() ? whole : std::move(pieces.bytes);
}

Bytes make_patch(ByteView old_data, ByteView new_data, const MakeOptions& options, const detail::PlanTrial& trial) {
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
      trial.on("alignment_path")
          ? detail::refine_alignments(old_data, new_data, segments, detail::path_costs(settings.mismatch_weight), threads)
          : segments;
  const Bytes record = record_aside.get();
  // A plan's three streams, compressed on `workers` threads: control, differences, literals.
  struct Made {
    std::array<Bytes, 3> streams;
    detail::PlanReport report;
  };
  const auto streams_of = [&](const std::vector<Segment>& planned, unsigned workers) {
    Made made;
    made.report.segments = segments.size();
    made.report.refined = &planned == &refined && planned != segments;
    const auto differences_of = [&](const std::vector<PlacedTriple>& triples) {
      return difference_request(triples, old_data, new_data, settings.mismatch_weight);
    };
    detail::MeasuredTriples plan =
        detail::choose_triples(planned, old_data, new_data, record, workers, trial, differences_of);
    if (!plan.differences) plan.differences = detail::bzip2_compress_together({differences_of(plan.triples)}, workers).front();
    Bytes differences = settled_differences(std::move(*plan.differences), plan.triples, old_data, new_data, workers);
    made.streams = {std::move(plan.side_streams.control), std::move(differences), std::move(plan.side_streams.literals)};
    made.report.taken = std::move(plan.taken);
    return made;
  };
  const auto total_size = [](const Made& made) {
    return made.streams[0].size() + made.streams[1].size() + made.streams[2].size();
  };
  const auto patch_of = [&](const Made& made) {
    if (trial.report) trial.report(made.report);
    const std::array<Bytes, 3>& streams = made.streams;
    return detail::lay_out_patch(static_cast<std::int64_t>(new_data.size()), streams[0], streams[1], streams[2]);
  };
  // The refined path is cheaper by the measure of a typical byte and triple. A small update's
  // few triples are anything but typical: they repeat across copies of the changed code and
  // compress to almost nothing, which the refined path can undo. There both plans are made,
  // side by side on half the threads each, and the smaller patch is kept.
  constexpr std::size_t compare_whole_below = 1000;
  if (segments.size() >= compare_whole_below || refined == segments || !trial.on("unrefined_too")) {
    return patch_of(streams_of(refined, threads));
  }
  std::array<Made, 2> both;
  detail::parallel_for(both.size(), threads, [&](std::size_t i) {
    both[i] = streams_of(i == 0 ? refined : segments, std::max(1U, threads / 2));
  });
  return patch_of(total_size(both[1]) < total_size(both[0]) ? both[1] : both[0]);
}

}  // namespace

Bytes make_delta(ByteView old_data, ByteView new_data, const MakeOptions& options) {
  return detail::at_engine_boundary([&] { return make_patch(old_data, new_data, options, {}); });
}

Bytes detail::make_delta_trying(ByteView old_data, ByteView new_data, const MakeOptions& options,
                                const PlanTrial& trial) {
  return detail::at_engine_boundary([&] { return make_patch(old_data, new_data, options, trial); });
}

}  // namespace deltaforge
