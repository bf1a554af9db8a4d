// make_delta: plans the segments (matcher.cpp, then plan/alignment_path.cpp), chooses among
// plans the one whose triples compress smallest (plan/plan_choice.cpp, which compresses their
// control and extra streams), streams its diff stream through the compressor, and lays out
// the patch (patch_layout.cpp). The control stream ends with the record of the two files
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
using detail::PlanStream;

std::int64_t diff_bytes(const std::vector<PlacedTriple>& triples) {
  std::int64_t total = 0;
  for (const PlacedTriple& triple : triples) total += triple.diff_length;
  return total;
}

// How large the diff stream's blocks should be depends on the data: where literals
// are expensive (machine code), small (1 MB) pieces follow its changing statistics best;
// in a long stream of several packages, pieces of 8 MB follow one package, then the next;
// elsewhere (one package, sparse files) blocks as full as possible pay their coding tables
// least often. A stream almost all zeros (under a compressed byte per `sparse_ratio`) fills
// a block only after tens of megabytes, and its few differences are lost among the coding
// tables of many small blocks; where the piece limit cut such a stream, it is also
// compressed without the limit, which costs little as it codes to little, and the smaller
// is kept (settled_diff).
bzip2::StreamRequest diff_request(const std::vector<PlacedTriple>& triples, ByteView old_data, ByteView new_data,
                                  const detail::Prices& prices) {
  constexpr std::int64_t large_blocks_below = std::int64_t{48} << 20;
  std::size_t max_piece = bzip2::default_max_piece;
  if (diff_bytes(triples) < large_blocks_below) {
    max_piece = prices.mismatch_weight() <= detail::min_mismatch_weight ? std::size_t{1} << 20 : bzip2::no_max_piece;
  }
  return {PlanStream(triples, old_data, new_data, PlanStream::Kind::diff), max_piece};
}

// The diff stream, given as diff_request compresses it (`pieces`): that, or for a sparse
// stream the limit cut, the smaller of it and the stream compressed whole.
Bytes settled_diff(bzip2::WrittenStream pieces, const std::vector<PlacedTriple>& triples, ByteView old_data,
                   ByteView new_data, unsigned threads) {
  constexpr std::int64_t sparse_ratio = 1000;
  if (!pieces.cut_at_max_piece || static_cast<std::int64_t>(pieces.bytes.size()) * sparse_ratio >= diff_bytes(triples)) {
    return std::move(pieces.bytes);
  }
  Bytes whole = bzip2::compress_parallel(PlanStream(triples, old_data, new_data, PlanStream::Kind::diff), threads,
                                         bzip2::no_max_piece);
  return whole.size() < pieces.bytes.size() ? whole : std::move(pieces.bytes);
}

Bytes make_patch(ByteView old_data, ByteView new_data, const MakeOptions& options, const detail::PlanTrial& trial) {
  const unsigned threads = detail::resolve_thread_count(options.threads);
  // The record of the files hashes both whole, which nothing needs before the triples are
  // chosen: it is worked out on another thread meanwhile.
  detail::WorkAside<Bytes> record_aside(threads > 1 && old_data.size() + new_data.size() >= detail::hash_worth_a_thread,
                                        [old_data, new_data] { return detail::encode_record(detail::record_of(old_data, new_data)); });
  // Nor does the first matching pass need the prices: they are worked out on a thread of
  // their own, which takes up what the pass and the building of the index leave idle. For a
  // smaller new file there is less to take up, and the memory of the sampling compressors
  // (1 MB or so) would add to the most a create holds: they are worked out first, on all threads.
  constexpr std::size_t price_aside_from = std::size_t{16} << 20;
  const bool price_aside = threads > 1 && new_data.size() >= price_aside_from;
  detail::WorkAside<detail::Prices> prices_aside(
      price_aside, [new_data, workers = price_aside ? 1U : threads] { return detail::prices_for_new_file(new_data, workers); });
  std::optional<detail::Prices> prices;
  if (!price_aside) prices = prices_aside.get();
  detail::MatchSettings settings;
  settings.threads = threads;
  settings.wide_index_threshold = options.wide_index_threshold;
  settings.progress = options.progress;
  settings.await_prices = [&] {
    if (!prices) prices = prices_aside.get();
    return *prices;
  };
  const std::vector<Segment> segments = detail::plan_segments(old_data, new_data, settings);
  settings.prices = settings.await_prices();
  const std::vector<Segment> refined = trial.on("alignment_path")
                                           ? detail::refine_alignments(old_data, new_data, segments, settings.prices, threads)
                                           : segments;
  const Bytes record = record_aside.get();
  // A plan's three streams, compressed on `workers` threads: control, diff, extra.
  struct Made {
    std::array<Bytes, 3> streams;
    detail::PlanReport report;
  };
  const auto streams_of = [&](const std::vector<Segment>& planned, unsigned workers) {
    Made made;
    made.report.segments = segments.size();
    made.report.refined = &planned == &refined && planned != segments;
    const auto diff_of = [&](const std::vector<PlacedTriple>& triples) {
      return diff_request(triples, old_data, new_data, settings.prices);
    };
    detail::MeasuredTriples plan =
        detail::choose_triples(planned, old_data, new_data, record, settings.prices, workers, trial, diff_of);
    if (!plan.diff) plan.diff = bzip2::compress_together({diff_of(plan.triples)}, workers).front();
    Bytes diff = settled_diff(std::move(*plan.diff), plan.triples, old_data, new_data, workers);
    made.streams = {std::move(plan.side_streams.control), std::move(diff), std::move(plan.side_streams.extra)};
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
