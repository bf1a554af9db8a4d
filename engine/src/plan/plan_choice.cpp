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
// plan itself is measured with the first round, while the round's alternatives are made;
// a round is made before the one before is measured (see choose_triples).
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

// The choice's plans, all their streams written on one set of threads as the plans are
// given, the streams of the plans given at once largest first: a plan's extra stream is
// mostly a few bzip2 blocks, which some threads code while others code the next plan's. A
// plan that leaves the same bytes literal as the plan it was made from (its lender) or a
// plan given with it has the same extra stream, and takes theirs; a stream that begins as
// the lender's takes the lender's blocks as far as they go alike.
class Measures {
 public:
  Measures(ByteView old_data, ByteView new_data, ByteView record, unsigned threads)
      : old_data_(old_data), new_data_(new_data), record_(record), writers_(threads) {}

  // Gives the plans made from the plan numbered `lender` (or from none), and returns their
  // numbers.
  std::vector<std::size_t> give(std::vector<std::vector<PlacedTriple>> plans, std::optional<std::size_t> lender) {
    struct Task {
      std::size_t plan;
      bool extra;  // the extra stream, else the control stream
      std::uint64_t bytes;       // how much it compresses
      std::uint64_t same_bytes;  // how many of them begin the lender's stream
    };
    const Plan* from = lender ? &plans_[*lender] : nullptr;
    std::vector<std::size_t> numbers;
    std::vector<Task> tasks;
    for (std::vector<PlacedTriple>& triples : plans) {
      const std::size_t i = plans_.size();
      numbers.push_back(i);
      Plan& plan = plans_.emplace_back();
      plan.triples = std::move(triples);
      plan.ranges = literal_ranges(plan.triples);
      plan.control = control_bytes(plan.triples, record_);
      std::uint64_t control_same = 0;
      if (from != nullptr) {
        control_same = static_cast<std::uint64_t>(
            std::mismatch(plan.control.begin(), plan.control.end(), from->control.begin(), from->control.end()).first -
            plan.control.begin());
      }
      tasks.push_back({i, false, plan.control.size(), control_same});
      if (from != nullptr && plan.ranges == from->ranges) {
        plan.extra_of = *lender;
        continue;
      }
      // The first plan given with it with the same ranges compresses its own stream.
      const auto same = std::find_if(numbers.begin(), numbers.end() - 1,
                                     [&](std::size_t other) { return plans_[other].ranges == plan.ranges; });
      if (same != numbers.end() - 1) {
        plan.extra_of = *same;
        continue;
      }
      std::uint64_t literal_bytes = 0;
      for (const auto& [start, end] : plan.ranges) literal_bytes += static_cast<std::uint64_t>(end - start);
      tasks.push_back({i, true, literal_bytes, from == nullptr ? 0 : same_start(plan.ranges, from->ranges, new_data_)});
    }
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const Task& a, const Task& b) { return a.bytes - a.same_bytes > b.bytes - b.same_bytes; });
    for (const Task& task : tasks) {
      Plan& plan = plans_[task.plan];
      std::optional<std::size_t> after;
      if (from != nullptr) after = task.extra ? extra_stream(*lender) : from->control_stream;
      if (task.extra) {
        plan.extra_stream = writers_.add(
            {PlanStream(plan.triples, old_data_, new_data_, PlanStream::Kind::extra), bzip2::default_max_piece, after,
             task.same_bytes});
      } else {
        plan.control_stream = writers_.add({bzip2::producer_of(plan.control), bzip2::default_max_piece, after, task.same_bytes});
      }
    }
    return numbers;
  }

  // Also compresses the diff stream of the plan numbered `plan`.
  void give_diff(std::size_t plan, const DiffRequest& request) {
    plans_[plan].diff_stream = writers_.add(request(plans_[plan].triples));
  }

  // The plan's side streams' size, once written.
  std::size_t size(std::size_t plan) {
    return writers_.written(plans_[plan].control_stream).bytes.size() + writers_.written(extra_stream(plan)).bytes.size();
  }

  // The plan is not wanted: its streams are dropped (their memory goes), but for an extra
  // stream another plan takes.
  void drop(std::size_t plan) {
    Plan& unwanted = plans_[plan];
    unwanted.dropped = true;
    writers_.drop(unwanted.control_stream);
    if (unwanted.diff_stream) writers_.drop(*unwanted.diff_stream);
    if (unwanted.extra_of) return;
    const bool taken = std::any_of(plans_.begin(), plans_.end(), [&](const Plan& other) {
      return &other != &unwanted && other.extra_of && extra_stream(*other.extra_of) == unwanted.extra_stream &&
             !other.dropped;
    });
    if (!taken) writers_.drop(unwanted.extra_stream);
  }

  // The plan with its streams, once written, handed over: for the plan chosen, once all the
  // others are measured.
  MeasuredTriples measured(std::size_t plan) {
    MeasuredTriples measure;
    measure.side_streams.control = writers_.take(plans_[plan].control_stream).bytes;
    measure.side_streams.extra = writers_.take(extra_stream(plan)).bytes;
    if (plans_[plan].diff_stream) measure.diff = writers_.take(*plans_[plan].diff_stream);
    measure.triples = std::move(plans_[plan].triples);  // its streams read it till written
    return measure;
  }

 private:
  struct Plan {
    std::vector<PlacedTriple> triples;
    Ranges ranges;
    Bytes control;
    std::optional<std::size_t> extra_of;  // the plan whose extra stream it takes
    std::size_t control_stream = 0;
    std::size_t extra_stream = 0;
    std::optional<std::size_t> diff_stream;
    bool dropped = false;
  };

  std::size_t extra_stream(std::size_t plan) const {
    while (plans_[plan].extra_of) plan = *plans_[plan].extra_of;
    return plans_[plan].extra_stream;
  }

  ByteView old_data_;
  ByteView new_data_;
  ByteView record_;
  std::deque<Plan> plans_;  // in place while their streams are written, which read them there
  bzip2::StreamWriters writers_;   // last: stopped before what they read goes
};

}  // namespace

MeasuredTriples choose_triples(const std::vector<Segment>& segments, ByteView old_data, ByteView new_data,
                               ByteView record, const Prices& prices, unsigned threads, const PlanTrial& trial,
                               const DiffRequest& diff) {
  const auto new_size = static_cast<std::int64_t>(new_data.size());
  std::vector<std::pair<std::size_t, std::size_t>> rounds;  // [begin, end) in the table
  for (std::size_t begin = 0; begin < alternatives.size();) {
    std::size_t end = begin;
    while (end < alternatives.size() && alternatives[end].round == alternatives[begin].round) ++end;
    rounds.emplace_back(begin, end);
    begin = end;
  }
  Measures measures(old_data, new_data, record, threads);
  const auto give = [&](const std::vector<std::vector<Segment>>& plans, std::optional<std::size_t> lender) {
    std::vector<std::vector<PlacedTriple>> triples;
    triples.reserve(plans.size());
    for (const auto& plan : plans) triples.push_back(triples_for(plan, new_size));
    return measures.give(std::move(triples), lender);
  };
  // A round's alternatives, made from the plan numbered `base`, and given to be measured.
  struct Round {
    std::size_t base;
    std::vector<Segment> base_segments;
    std::vector<std::vector<Segment>> candidates;
    std::vector<std::string_view> names;
    std::vector<std::size_t> plans;  // the candidates' numbers
  };
  const auto make_round = [&](std::size_t r, std::size_t base, std::vector<Segment> base_segments) {
    Round round{base, std::move(base_segments), {}, {}, {}};
    const auto [begin, end] = rounds[r];
    // One after another, each on all threads: some have little to do (cover_literals gives up
    // at once on a plan of many literal bytes), and would hold back a share of the threads.
    const PlanInputs inputs{old_data, new_data, prices, threads};
    for (std::size_t i = begin; i < end; ++i) {
      if (!trial.on(alternatives[i].name)) continue;
      std::vector<Segment> made = alternatives[i].make(inputs, round.base_segments);
      // Those that are any: not empty, and neither the plan they are made from nor one
      // before them (which would measure the same and be turned down alike).
      if (made.empty() || made == round.base_segments ||
          std::find(round.candidates.begin(), round.candidates.end(), made) != round.candidates.end()) {
        continue;
      }
      round.candidates.push_back(std::move(made));
      round.names.push_back(alternatives[i].name);
    }
    round.plans = give(round.candidates, base);
    // The plan that comes out of the last round is final, and its diff stream is compressed
    // next: those of the round's alternatives, which are mostly taken, beside their measure.
    if (r + 1 == rounds.size() && diff) {
      for (const std::size_t plan : round.plans) measures.give_diff(plan, diff);
    }
    return round;
  };

  // The plan itself is measured while the first round's alternatives are made, which leave
  // most threads idle (pruning reads the literal bytes on two). Each later round is made as
  // soon as the one before: from the plan that one comes to if its last alternative is
  // taken, as alternatives mostly are, so that its streams are written while those before
  // are; where the plan chosen is another, it is dropped and made again from that one.
  std::size_t chosen = give({segments}, std::nullopt).front();
  std::vector<Segment> chosen_segments = segments;
  std::vector<std::string> taken;
  std::deque<Round> ahead;  // rounds r, r + 1, ... made
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    if (!ahead.empty() && ahead.front().base != chosen) {
      // The last first: a plan may take the extra stream of one made before it.
      for (std::size_t k = ahead.size(); k-- > 0;) {
        for (std::size_t i = ahead[k].plans.size(); i-- > 0;) measures.drop(ahead[k].plans[i]);
      }
      ahead.clear();
    }
    if (ahead.empty()) ahead.push_back(make_round(r, chosen, chosen_segments));
    while (threads > 1 && r + ahead.size() < rounds.size()) {
      const Round& last = ahead.back();
      const std::size_t base = last.plans.empty() ? last.base : last.plans.back();
      ahead.push_back(make_round(r + ahead.size(), base, last.plans.empty() ? last.base_segments : last.candidates.back()));
    }
    Round& round = ahead.front();
    const std::size_t before = chosen;
    std::size_t chosen_size = measures.size(chosen);
    for (std::size_t i = 0; i < round.plans.size(); ++i) {
      const std::size_t size = measures.size(round.plans[i]);
      if (size >= chosen_size) continue;
      taken.emplace_back(round.names[i]);
      chosen = round.plans[i];
      chosen_segments = std::move(round.candidates[i]);
      chosen_size = size;
    }
    // Those the round turned down are not wanted any more, nor the plan it replaced.
    for (std::size_t i = round.plans.size(); i-- > 0;) {
      if (round.plans[i] != chosen) measures.drop(round.plans[i]);
    }
    if (chosen != before) measures.drop(before);
    ahead.pop_front();
  }
  MeasuredTriples plan = measures.measured(chosen);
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
