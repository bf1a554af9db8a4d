#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "plan/alignment_path.hpp"
#include "plan_testing.hpp"
#include "test_data.hpp"

namespace deltaforge::detail {
namespace {

using testing::concat;
using testing::record_bytes;

// A mismatch 16, a literal 4, a triple 112.
constexpr Prices costs = prices_with_weight(3);

// `text` with every `every`-th byte in [from, to) changed.
Bytes edited(Bytes text, std::size_t from, std::size_t to, std::size_t every) {
  for (std::size_t i = from; i < to; i += every) text[i] = static_cast<std::uint8_t>(text[i] ^ 0x20U);
  return text;
}

// What `plan` costs over new[begin, end): a triple for each segment after the first, a
// mismatch for each byte that differs from its old byte, a literal for each byte outside.
std::int64_t cost_of(const std::vector<Segment>& plan, const Bytes& old_data, const Bytes& new_data, std::int64_t begin,
                     std::int64_t end) {
  EXPECT_TRUE(is_valid_plan(plan, old_data, new_data));
  std::int64_t cost = 0;
  std::int64_t cursor = begin;
  for (std::size_t k = 0; k < plan.size(); ++k) {
    const Segment& segment = plan[k];
    cost += (segment.new_start - cursor) * costs.literal + (k > 0 ? costs.triple : 0);
    for (std::int64_t i = 0; i < segment.length; ++i) {
      const auto at = static_cast<std::size_t>(segment.new_start + i);
      if (new_data[at] != old_data[static_cast<std::size_t>(segment.old_start + i)]) cost += costs.mismatch;
    }
    cursor = segment.new_end();
  }
  return cost + (end - cursor) * costs.literal;
}

// The cheapest cost over new[begin, end) through `offsets`, found the plain way: every state
// at every position, starting in the first offset.
std::int64_t cheapest_cost(const std::vector<std::int64_t>& offsets, const Bytes& old_data, const Bytes& new_data,
                           std::int64_t begin, std::int64_t end) {
  constexpr std::int64_t never = std::int64_t{1} << 50;
  const std::size_t literal = offsets.size();
  const auto step = [&](std::size_t s, std::int64_t pos) -> std::int64_t {
    const std::int64_t old_pos = pos + offsets[s];
    if (old_pos < 0 || old_pos >= static_cast<std::int64_t>(old_data.size())) return never;
    return new_data[static_cast<std::size_t>(pos)] == old_data[static_cast<std::size_t>(old_pos)] ? 0 : costs.mismatch;
  };
  std::vector<std::int64_t> cost(literal + 1, never);
  cost[0] = step(0, begin);
  for (std::int64_t pos = begin + 1; pos < end; ++pos) {
    const std::int64_t best = *std::min_element(cost.begin(), cost.end());
    std::vector<std::int64_t> next(literal + 1);
    for (std::size_t s = 0; s < literal; ++s) next[s] = std::min(never, std::min(cost[s], best + costs.triple) + step(s, pos));
    next[literal] = best + costs.literal;
    cost = next;
  }
  return *std::min_element(cost.begin(), cost.end());
}

// Two copies of one text in the old file, each edited in a different half. A plan that
// follows the first copy all the way mismatches through its edited half; the refined plan
// goes over to the second copy there and rebuilds the text without a mismatch.
TEST(RefineAlignments, GoesOverToTheCopyThatMatches) {
  const Bytes text = record_bytes(60'000, 31);
  const Bytes first_copy = edited(text, 30'000, 60'000, 1'000);
  const Bytes second_copy = edited(text, 0, 30'000, 1'000);
  const Bytes old_data = concat({first_copy, second_copy});
  const auto second = static_cast<std::int64_t>(first_copy.size());
  const std::vector<Segment> plan{{0, 0, 59'000}, {59'000, second + 59'000, 1'000}};

  const std::vector<Segment> refined = refine_alignments(old_data, text, plan, costs, 2);
  EXPECT_EQ(cost_of(refined, old_data, text, 0, 60'000), costs.triple);
  ASSERT_EQ(refined.size(), 2U);
  EXPECT_EQ(refined[0].offset(), 0);
  EXPECT_EQ(refined[1].offset(), second);
  EXPECT_EQ(refined[1].new_end(), 60'000);
}

// On noisy copies and arbitrary plans through them, the refined plan costs exactly the
// cheapest way through the same alignments, or the plan's own cost if that was no dearer.
TEST(RefineAlignments, FindsTheCheapestPathThroughThePlansAlignments) {
  for (std::uint32_t round = 0; round < 40; ++round) {
    std::mt19937 random(round);
    const std::size_t size = 2'000 + random() % 20'000;
    const Bytes text = record_bytes(size, round);
    const std::size_t copies = 2 + random() % 4;
    Bytes old_data;
    std::vector<std::int64_t> offsets;
    for (std::size_t c = 0; c < copies; ++c) {
      Bytes copy = text;
      const std::size_t density = 20 + random() % 400;
      for (std::size_t i = random() % density; i < copy.size(); i += 1 + random() % density) copy[i] = static_cast<std::uint8_t>(random());
      offsets.push_back(static_cast<std::int64_t>(old_data.size()) + static_cast<std::int64_t>(random() % 3) - 1);
      old_data.insert(old_data.end(), copy.begin(), copy.end());
    }
    // A plan that wanders among the copies, sometimes leaving bytes literal.
    std::vector<Segment> plan;
    std::int64_t pos = 1;
    std::size_t which = 0;
    while (pos < static_cast<std::int64_t>(size) - 1) {
      const std::int64_t length = std::min<std::int64_t>(1 + static_cast<std::int64_t>(random() % 3'000), static_cast<std::int64_t>(size) - 1 - pos);
      const std::int64_t old_start = pos + offsets[which];
      if (old_start >= 0 && old_start + length <= static_cast<std::int64_t>(old_data.size())) plan.push_back({pos, old_start, length});
      pos += length + static_cast<std::int64_t>(random() % 50);
      which = random() % copies;
    }
    plan = join_continuing(plan);
    ASSERT_FALSE(plan.empty());
    std::vector<std::int64_t> used;
    for (const Segment& segment : plan) {
      if (std::find(used.begin(), used.end(), segment.offset()) == used.end()) used.push_back(segment.offset());
    }
    if (used.size() < 2) continue;  // one alignment is no choice
    const std::int64_t begin = plan.front().new_start;
    const std::int64_t end = plan.back().new_end();

    const std::vector<Segment> refined = refine_alignments(old_data, text, plan, costs, 1 + round % 3);
    ASSERT_FALSE(refined.empty());
    EXPECT_EQ(refined.front().new_start, begin) << "round " << round;
    EXPECT_LE(refined.back().new_end(), end) << "round " << round;
    const std::int64_t expected = std::min(cost_of(plan, old_data, text, begin, end), cheapest_cost(used, old_data, text, begin, end));
    EXPECT_EQ(cost_of(refined, old_data, text, begin, end), expected) << "round " << round;
  }
}

}  // namespace
}  // namespace deltaforge::detail
