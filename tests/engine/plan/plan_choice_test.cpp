#include "plan/plan_choice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "plan_testing.hpp"
#include "test_data.hpp"

namespace deltaforge::detail {
namespace {

using testing::concat;
using testing::record_bytes;
using testing::slice;

constexpr Prices prices = prices_with_weight(2);

// Two copies of one library in each file, the new ones edited alike, each copy planned from
// a different old one, with a short match in the literal bytes between them: something for
// several alternatives to improve on.
struct Case {
  Bytes old_data;
  Bytes new_data;
  std::vector<Segment> plan;
};

Case copies_edited_alike() {
  const Bytes library = record_bytes(40'000, 3);
  Bytes edited = library;
  for (std::size_t at = 1'000; at < edited.size(); at += 7'919) edited[at] ^= 0x41;
  const Bytes filler = record_bytes(3'000, 4);
  const Bytes inserted = record_bytes(300, 5);
  Case c;
  c.old_data = concat({library, filler, library});
  c.new_data = concat({edited, inserted, slice(filler, 0, 20), inserted, edited});
  const auto copy = static_cast<std::int64_t>(library.size());
  const auto second_new = static_cast<std::int64_t>(edited.size() + 2 * inserted.size() + 20);
  c.plan = {{0, 0, copy}, {copy + 300, copy, 20}, {second_new, copy + 3'000, copy}};
  return c;
}

TEST(ChooseTriples, TakesOnlyWhatCompressesSmallerInTheTablesOrder) {
  const Case c = copies_edited_alike();
  const Bytes record;
  const std::vector<std::string_view> names = plan_alternatives();

  PlanTrial none;
  none.off.assign(names.begin(), names.end());
  const MeasuredTriples plain = choose_triples(c.plan, c.old_data, c.new_data, record, prices, 2, none);
  EXPECT_EQ(plain.triples, triples_for(c.plan, static_cast<std::int64_t>(c.new_data.size())));
  EXPECT_TRUE(plain.taken.empty());

  const MeasuredTriples chosen = choose_triples(c.plan, c.old_data, c.new_data, record, prices, 2);
  EXPECT_LE(chosen.side_streams.size(), plain.side_streams.size());
  std::int64_t rebuilt = 0;
  for (const PlacedTriple& triple : chosen.triples) {
    EXPECT_EQ(triple.new_start, rebuilt);
    rebuilt += triple.diff_length + triple.extra_length;
  }
  EXPECT_EQ(rebuilt, static_cast<std::int64_t>(c.new_data.size()));
  // Each taken once, in the table's order.
  std::size_t next = 0;
  for (const std::string& name : chosen.taken) {
    const auto at = std::find(names.begin() + static_cast<std::ptrdiff_t>(next), names.end(), name);
    ASSERT_NE(at, names.end()) << name << " taken out of order";
    next = static_cast<std::size_t>(at - names.begin()) + 1;
  }
  EXPECT_FALSE(chosen.taken.empty()) << "no alternative improved on a plan made to be improved on";

  // An alternative switched off is not taken, and the threads change nothing.
  for (const std::string& name : chosen.taken) {
    PlanTrial without;
    without.off = {name};
    const MeasuredTriples other = choose_triples(c.plan, c.old_data, c.new_data, record, prices, 2, without);
    EXPECT_EQ(std::count(other.taken.begin(), other.taken.end(), name), 0) << name;
  }
  for (const unsigned threads : {1U, 5U}) {
    const MeasuredTriples again = choose_triples(c.plan, c.old_data, c.new_data, record, prices, threads);
    EXPECT_EQ(again.triples, chosen.triples) << threads;
    EXPECT_EQ(again.side_streams.control, chosen.side_streams.control) << threads;
    EXPECT_EQ(again.taken, chosen.taken) << threads;
  }
}

// The old file holds a text twice, and the plan takes its second half from the far copy:
// seek settling, the last round, joins it to the first half. Diff streams compressed
// beside that round change no choice; the plan chosen keeps its own, as it would compress
// alone, and a plan that the last round did not make has none.
TEST(ChooseTriples, KeepsTheDiffStreamOfTheLastRoundsPlanCompressedBesideIt) {
  const Bytes text = record_bytes(1000, 7);
  const Bytes old_data = concat({text, testing::random_bytes(5000, 3), text});
  const std::vector<Segment> plan{{0, 0, 500}, {500, 6500, 500}};
  const Bytes record;
  const DiffRequest diff = [&](const std::vector<PlacedTriple>& triples) {
    return bzip2::StreamRequest{PlanStream(triples, old_data, text, PlanStream::Kind::diff), 100'000};
  };
  const MeasuredTriples alone = choose_triples(plan, old_data, text, record, prices, 3);
  const MeasuredTriples beside = choose_triples(plan, old_data, text, record, prices, 3, {}, diff);
  ASSERT_EQ(alone.taken, std::vector<std::string>{"seek_settling"});
  EXPECT_EQ(beside.taken, alone.taken);
  EXPECT_EQ(beside.triples, alone.triples);
  EXPECT_EQ(beside.side_streams.size(), alone.side_streams.size());
  ASSERT_TRUE(beside.diff.has_value());
  EXPECT_EQ(beside.diff->bytes,
            bzip2::compress_parallel(PlanStream(alone.triples, old_data, text, PlanStream::Kind::diff), 2, 100'000));

  PlanTrial unsettled;
  unsettled.off = {"seek_settling"};
  EXPECT_FALSE(choose_triples(plan, old_data, text, record, prices, 3, unsettled, diff).diff.has_value());
}

}  // namespace
}  // namespace deltaforge::detail
