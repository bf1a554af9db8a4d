#include "plan_choice.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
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
  unsigned threads;
};

// An alternative plan, made from the plan chosen so far (empty where it has nothing to
// offer). Those of one round are made from the same plan, measured together, and then taken
// in turn, each where it compresses smaller than the plan chosen so far: which of them was
// taken first changes no measure, as a plan's measure depends on its triples alone. The
// plan itself is measured with the first round.
struct Alternative {
  std::string_view name;
  unsigned round;
  std::vector<Segment> (*make)(const PlanInputs& inputs, const std::vector<Segment>& plan);
};

// Extra triples can cost more than the literals they save, and changed seeks can stop
// triples repeating: each is measured, never assumed to pay. bench/plans shows what each
// brings on the bench pairs.
constexpr std::array alternatives{
    // Without the short segments that cost more than their bytes would as literals.
    Alternative{"pruning", 0,
                [](const PlanInputs& in, const std::vector<Segment>& plan) {
                  return prune_short_matches(in.old_data, in.new_data, plan, in.threads);
                }},
    // With pieces of the bytes it leaves literal taken from anywhere in the old file.
    Alternative{"literal_cover", 0,
                [](const PlanInputs& in, const std::vector<Segment>& plan) {
                  return cover_literals(in.old_data, in.new_data, plan, in.threads);
                }},
    // With repeated stretches of the new file planned alike.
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
// with the same ranges have the same literal stream.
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

// How many first bytes two plans' literal streams have the same, given their ranges.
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

// Measures several plans at once. All their streams share the threads, piece by piece, the
// largest streams first, so that the threads stay busy to the end: a plan's literal stream
// is mostly a few bzip2 blocks, which some threads code while others code the next plan's.
// A plan that leaves the same bytes literal as `lender` or a plan before it has the same
// literal stream, and takes theirs; a stream that begins as the lender's takes the lender's
// blocks as far as they go alike.
std::vector<MeasuredTriples> measured_together(std::vector<std::vector<PlacedTriple>> plans, const MeasuredTriples* lender,
                                               ByteView old_data, ByteView new_data, ByteView record, unsigned threads) {
  struct Task {
    std::size_t plan;
    bool literals;
    std::uint64_t bytes;       // how much it compresses
    std::uint64_t same_bytes;  // how many of them begin the lender's stream
  };
  std::vector<MeasuredTriples> measures(plans.size());
  if (plans.empty()) return measures;
  std::vector<Ranges> ranges(plans.size());
  const Ranges lender_ranges = lender == nullptr ? Ranges{} : literal_ranges(lender->triples);
  const Bytes lender_control = lender == nullptr ? Bytes{} : control_bytes(lender->triples, record);
  std::vector<std::optional<std::size_t>> literals_of(plans.size());  // the plan whose stream it takes
  std::vector<Bytes> controls(plans.size());
  std::vector<Task> tasks;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    measures[i].triples = std::move(plans[i]);
    ranges[i] = literal_ranges(measures[i].triples);
    controls[i] = control_bytes(measures[i].triples, record);
    const auto control_same = static_cast<std::uint64_t>(
        std::mismatch(controls[i].begin(), controls[i].end(), lender_control.begin(), lender_control.end()).first -
        controls[i].begin());
    tasks.push_back({i, false, controls[i].size(), control_same});
    if (lender != nullptr && ranges[i] == lender_ranges) continue;
    // The first plan before with the same ranges compresses its own stream.
    const auto same = std::find(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(i), ranges[i]);
    if (same != ranges.begin() + static_cast<std::ptrdiff_t>(i)) {
      literals_of[i] = static_cast<std::size_t>(same - ranges.begin());
      continue;
    }
    std::uint64_t literal_bytes = 0;
    for (const auto& [from, to] : ranges[i]) literal_bytes += static_cast<std::uint64_t>(to - from);
    tasks.push_back({i, true, literal_bytes, same_start(ranges[i], lender_ranges, new_data)});
  }
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const Task& a, const Task& b) { return a.bytes - a.same_bytes > b.bytes - b.same_bytes; });
  std::vector<StreamRequest> requests;
  requests.reserve(tasks.size());
  for (const Task& task : tasks) {
    const WrittenStream* earlier = nullptr;
    if (lender != nullptr) earlier = task.literals ? &lender->side_streams.literals : &lender->side_streams.control;
    if (task.literals) {
      requests.push_back({TripleStream(measures[task.plan].triples, old_data, new_data, TripleStream::Kind::literals),
                          default_max_piece, earlier, task.same_bytes});
    } else {
      requests.push_back({producer_of(controls[task.plan]), default_max_piece, earlier, task.same_bytes});
    }
  }
  std::vector<WrittenStream> streams = bzip2_compress_together(std::move(requests), threads);
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    SideStreams& side = measures[tasks[t].plan].side_streams;
    (tasks[t].literals ? side.literals : side.control) = std::move(streams[t]);
  }
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (literals_of[i]) {
      measures[i].side_streams.literals = measures[*literals_of[i]].side_streams.literals;
    } else if (lender != nullptr && ranges[i] == lender_ranges) {
      measures[i].side_streams.literals = lender->side_streams.literals;
    }
  }
  return measures;
}

}  // namespace

MeasuredTriples choose_triples(const std::vector<Segment>& segments, ByteView old_data, ByteView new_data,
                               ByteView record, unsigned threads, const PlanTrial& trial) {
  const auto new_size = static_cast<std::int64_t>(new_data.size());
  MeasuredTriples plan;
  std::vector<Segment> chosen = segments;
  std::vector<std::string> taken;
  for (std::size_t begin = 0; begin < alternatives.size();) {
    std::size_t end = begin;
    while (end < alternatives.size() && alternatives[end].round == alternatives[begin].round) ++end;
    const std::size_t count = end - begin;
    // One after another, each on all threads: some have little to do (cover_literals gives up
    // at once on a plan of many literal bytes), and would hold back a share of the threads.
    std::vector<std::vector<Segment>> made(count);
    const PlanInputs inputs{old_data, new_data, threads};
    for (std::size_t i = 0; i < count; ++i) {
      if (trial.on(alternatives[begin + i].name)) made[i] = alternatives[begin + i].make(inputs, chosen);
    }
    // Those that are any: not empty, and neither the plan chosen nor one before them (which
    // would measure the same and be turned down alike). The plan itself opens the first round.
    const bool opening = begin == 0;
    std::vector<std::vector<Segment>> candidates;
    std::vector<std::string_view> names;
    if (opening) {
      candidates.push_back(chosen);
      names.emplace_back();
    }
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
    std::vector<MeasuredTriples> measures =
        measured_together(std::move(triples), opening ? nullptr : &plan, old_data, new_data, record, threads);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const bool first = opening && i == 0;
      if (!first && measures[i].side_streams.size() >= plan.side_streams.size()) continue;
      if (!first) taken.emplace_back(names[i]);
      plan = std::move(measures[i]);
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
