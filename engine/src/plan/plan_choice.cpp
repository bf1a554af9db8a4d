#include "plan_choice.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>

#include "bzip2/compress.hpp"
#include "format/control_triple.hpp"
#include "literal_cover.hpp"
#include "match/byte_compare.hpp"
#include "match_pruning.hpp"
#include "parallel.hpp"
#include "plan_replay.hpp"
#include "seek_settling.hpp"

namespace deltaforge::detail {
namespace {

// What an alternative is made from, beside the plan.
struct PlanInputs {
  ByteView old_data;
  ByteView new_data;
  const Prices& prices;
  unsigned threads;
};

// An alternative plan, made from the plan chosen so far (empty where it has nothing to
// offer). Those of one round are made from the same plan, measured together, and then taken
// in turn, each where it compresses smaller than the plan chosen so far: which of them was
// taken first changes no measure, as a plan's measure depends on its triples alone. The
// plan itself is measured with the first round, while the round's alternatives are made.
struct Alternative {
  std::string_view name;
  unsigned round;
  std::vector<Segment> (*make)(const PlanInputs& inputs, const std::vector<Segment>& plan);
};

// Added triples can cost more than the literal bytes they save, and changed seeks can stop
// triples repeating: each is measured, never assumed to pay. bench/plans shows what each
// brings on the bench pairs.
constexpr std::array alternatives{
    // Without the short segments that cost more than their bytes would as literals.
    Alternative{"pruning", 0,
                [](const PlanInputs& in, const std::vector<Segment>& plan) {
                  return prune_short_matches(in.old_data, in.new_data, plan, in.threads, in.prices);
                }},
    // With pieces of the bytes it leaves literal taken from anywhere in the old file.
    Alternative{"literal_cover", 0,
                [](const PlanInputs& in, const std::vector<Segment>& plan) {
                  return cover_literals(in.old_data, in.new_data, plan, in.prices, in.threads);
                }},
    // With repeated parts of the new file planned alike.
    Alternative{"plan_replay", 1,
                [](const PlanInputs& in, const std::vector<Segment>& plan) {
                  return replay_repeats(in.old_data, in.new_data, plan);
                }},
    // With seeks settled where old copies serve alike.
    Alternative{"seek_settling", 2,
                [](const PlanInputs& in, const std::vector<Segment>& plan) {
                  return settle_seeks(in.old_data, in.new_data, plan, in.threads);
                }},
};

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The new bytes a plan leaves literal, as ranges in order, adjacent ones joined: two plans
// with the same ranges have the same extra stream.
Ranges literal_ranges(const std::vector<PlacedTriple>& triples) {
  Ranges ranges;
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

// How many first bytes two plans' extra streams have the same, given their ranges.
std::uint64_t same_start(const Ranges& a, const Ranges& b, ByteView new_data) {
  std::uint64_t same = 0;
  std::size_t i = 0;
  std::size_t j = 0;
  std::int64_t at_a = a.empty() ? 0 : a[0].first;
  std::int64_t at_b = b.empty() ? 0 : b[0].first;
  while (i < a.size() && j < b.size()) {
    const auto length = static_cast<std::size_t>(std::min(a[i].second - at_a, b[j].second - at_b));
    const std::size_t common =
        at_a == at_b ? length : common_prefix(new_data.data() + at_a, new_data.data() + at_b, length);
    same += common;
    if (common < length) break;
    at_a += static_cast<std::int64_t>(length);
    at_b += static_cast<std::int64_t>(length);
    if (at_a == a[i].second && ++i < a.size()) at_a = a[i].first;
    if (at_b == b[j].second && ++j < b.size()) at_b = b[j].first;
  }
  return same;
}

// Measures plans given a few at a time, all their streams written on one set of threads: a
// plan may be given while those before it are being written. The streams of the plans given
// at once go to the threads largest first, so that the threads stay busy to the end: a plan's
// extra stream is mostly a few bzip2 blocks, which some threads code while others code the
// next plan's. A plan that leaves the same bytes literal as `lender` or a plan before it has
// the same extra stream, and takes theirs; a stream that begins as the lender's takes the
// lender's blocks as far as they go alike.
class Measuring {
 public:
  Measuring(const MeasuredTriples* lender, ByteView old_data, ByteView new_data, ByteView record, unsigned threads)
      : lender_(lender), old_data_(old_data), new_data_(new_data), record_(record), writers_(threads) {
    if (lender == nullptr) return;
    lender_ranges_ = literal_ranges(lender->triples);
    lender_control_ = control_bytes(lender->triples, record);
  }

  void add(std::vector<std::vector<PlacedTriple>> plans) {
    struct Task {
      std::size_t plan;
      bool extra;  // the extra stream, else the control stream
      std::uint64_t bytes;       // how much it compresses
      std::uint64_t same_bytes;  // how many of them begin the lender's stream
    };
    std::vector<Task> tasks;
    for (std::vector<PlacedTriple>& triples : plans) {
      const std::size_t i = measures_.size();
      measures_.emplace_back().triples = std::move(triples);
      ranges_.push_back(literal_ranges(measures_[i].triples));
      extra_of_.emplace_back();
      const Bytes& control = controls_.emplace_back(control_bytes(measures_[i].triples, record_));
      const auto control_same = static_cast<std::uint64_t>(
          std::mismatch(control.begin(), control.end(), lender_control_.begin(), lender_control_.end()).first -
          control.begin());
      tasks.push_back({i, false, control.size(), control_same});
      if (lender_ != nullptr && ranges_[i] == lender_ranges_) continue;
      // The first plan before with the same ranges compresses its own stream.
      const auto same = std::find(ranges_.begin(), ranges_.begin() + static_cast<std::ptrdiff_t>(i), ranges_[i]);
      if (same != ranges_.begin() + static_cast<std::ptrdiff_t>(i)) {
        extra_of_[i] = static_cast<std::size_t>(same - ranges_.begin());
        continue;
      }
      std::uint64_t literal_bytes = 0;
      for (const auto& [from, to] : ranges_[i]) literal_bytes += static_cast<std::uint64_t>(to - from);
      tasks.push_back({i, true, literal_bytes, same_start(ranges_[i], lender_ranges_, new_data_)});
    }
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const Task& a, const Task& b) { return a.bytes - a.same_bytes > b.bytes - b.same_bytes; });
    for (const Task& task : tasks) {
      const bzip2::WrittenStream* earlier = nullptr;
      if (lender_ != nullptr) earlier = task.extra ? &lender_->side_streams.extra : &lender_->side_streams.control;
      const bzip2::StreamProducer produce =
          task.extra ? bzip2::StreamProducer(PlanStream(measures_[task.plan].triples, old_data_, new_data_, PlanStream::Kind::extra))
                     : bzip2::producer_of(controls_[task.plan]);
      writers_.add({produce, bzip2::default_max_piece, earlier, task.same_bytes});
      streams_.push_back({task.plan, task.extra ? Stream::Kind::extra : Stream::Kind::control});
    }
  }

  // Also compresses the diff stream of the plan given `plan`-th.
  void add_diff(std::size_t plan, const DiffRequest& request) {
    writers_.add(request(measures_[plan].triples));
    streams_.push_back({plan, Stream::Kind::diff});
  }

  // The plans given, in that order, measured.
  std::vector<MeasuredTriples> finish() {
    std::vector<bzip2::WrittenStream> written = writers_.finish();
    for (std::size_t t = 0; t < streams_.size(); ++t) {
      MeasuredTriples& measure = measures_[streams_[t].plan];
      switch (streams_[t].kind) {
        case Stream::Kind::control: measure.side_streams.control = std::move(written[t]); break;
        case Stream::Kind::extra: measure.side_streams.extra = std::move(written[t]); break;
        case Stream::Kind::diff: measure.diff = std::move(written[t]); break;
      }
    }
    for (std::size_t i = 0; i < measures_.size(); ++i) {
      if (extra_of_[i]) {
        measures_[i].side_streams.extra = measures_[*extra_of_[i]].side_streams.extra;
      } else if (lender_ != nullptr && ranges_[i] == lender_ranges_) {
        measures_[i].side_streams.extra = lender_->side_streams.extra;
      }
    }
    return {std::make_move_iterator(measures_.begin()), std::make_move_iterator(measures_.end())};
  }

 private:
  struct Stream {
    enum class Kind { control, diff, extra };
    std::size_t plan;
    Kind kind;
  };

  const MeasuredTriples* lender_;
  ByteView old_data_;
  ByteView new_data_;
  ByteView record_;
  Ranges lender_ranges_;
  Bytes lender_control_;
  // In place while their streams are written, which read them there.
  std::deque<MeasuredTriples> measures_;
  std::deque<Bytes> controls_;
  std::vector<Ranges> ranges_;
  std::vector<std::optional<std::size_t>> extra_of_;  // the plan whose extra stream it takes
  std::vector<Stream> streams_;                           // in the order given to the writers
  bzip2::StreamWriters writers_;                                 // last: stopped before what they read goes
};

}  // namespace

MeasuredTriples choose_triples(const std::vector<Segment>& segments, ByteView old_data, ByteView new_data,
                               ByteView record, const Prices& prices, unsigned threads, const PlanTrial& trial,
                               const DiffRequest& diff) {
  const auto new_size = static_cast<std::int64_t>(new_data.size());
  MeasuredTriples plan;
  std::vector<Segment> chosen = segments;
  std::vector<std::string> taken;
  for (std::size_t begin = 0; begin < alternatives.size();) {
    std::size_t end = begin;
    while (end < alternatives.size() && alternatives[end].round == alternatives[begin].round) ++end;
    const std::size_t count = end - begin;
    // The plan itself opens the first round, measured while the round's alternatives are made:
    // most of them leave most threads idle (pruning reads the literal bytes on two).
    const bool opening = begin == 0;
    Measuring measuring(opening ? nullptr : &plan, old_data, new_data, record, threads);
    if (opening) {
      std::vector<std::vector<PlacedTriple>> itself;
      itself.push_back(triples_for(chosen, new_size));
      measuring.add(std::move(itself));
    }
    // One after another, each on all threads: some have little to do (cover_literals gives up
    // at once on a plan of many literal bytes), and would hold back a share of the threads.
    std::vector<std::vector<Segment>> made(count);
    const PlanInputs inputs{old_data, new_data, prices, threads};
    for (std::size_t i = 0; i < count; ++i) {
      if (trial.on(alternatives[begin + i].name)) made[i] = alternatives[begin + i].make(inputs, chosen);
    }
    // Those that are any: not empty, and neither the plan chosen nor one before them (which
    // would measure the same and be turned down alike).
    std::vector<std::vector<Segment>> candidates;
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < count; ++i) {
      if (made[i].empty() || made[i] == chosen || std::find(candidates.begin(), candidates.end(), made[i]) != candidates.end()) {
        continue;
      }
      candidates.push_back(std::move(made[i]));
      names.push_back(alternatives[begin + i].name);
    }
    std::vector<std::vector<PlacedTriple>> triples;
    triples.reserve(candidates.size());
    for (const auto& candidate : candidates) triples.push_back(triples_for(candidate, new_size));
    measuring.add(std::move(triples));
    // The plan that comes out of the last round is final, and its diff stream is compressed
    // next: those of the round's alternatives, which are mostly taken, beside their measure.
    if (end == alternatives.size() && diff) {
      for (std::size_t i = 0; i < candidates.size(); ++i) measuring.add_diff((opening ? 1 : 0) + i, diff);
    }
    std::vector<MeasuredTriples> measures = measuring.finish();
    auto measure = measures.begin();
    if (opening) plan = std::move(*measure++);
    for (std::size_t i = 0; i < candidates.size(); ++i, ++measure) {
      if (measure->side_streams.size() >= plan.side_streams.size()) continue;
      taken.emplace_back(names[i]);
      plan = std::move(*measure);
      chosen = std::move(candidates[i]);
    }
    begin = end;
  }
  plan.taken = std::move(taken);
  return plan;
}

std::vector<std::string_view> plan_alternatives() {
  std::vector<std::string_view> names(alternatives.size());
  std::transform(alternatives.begin(), alternatives.end(), names.begin(),
                 [](const Alternative& alternative) { return alternative.name; });
  return names;
}

}  // namespace deltaforge::detail
