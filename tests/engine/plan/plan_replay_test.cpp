#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>

#include "plan/plan_replay.hpp"
#include "plan_testing.hpp"
#include "test_data.hpp"

namespace deltaforge::detail {
namespace {

using testing::concat;
using testing::record_bytes;

// The old file holds text X twice; the new file holds it twice too. Each copy in the new file
// can come from either old copy, half by half.
struct Fixture {
  Bytes text = record_bytes(1000, 31);
  Bytes old_data = concat({text, text});
  Bytes new_data = concat({text, text});
};

TEST(ReplayRepeats, PlansALaterCopyFromTheSameOldPositionsAsTheFirst) {
  const Fixture f;
  const std::vector<Segment> plan{{0, 0, 500}, {500, 1500, 500}, {1000, 1000, 500}, {1500, 500, 500}};
  const std::vector<Segment> expected{{0, 0, 500}, {500, 1500, 500}, {1000, 0, 500}, {1500, 1500, 500}};
  EXPECT_EQ(replay_repeats(f.old_data, f.new_data, plan), expected);
}

TEST(ReplayRepeats, LeavesAPlanAloneWhereRepeatingWouldCostMore) {
  Fixture f;
  // The first copy codes a byte against a different old byte, the second codes it exactly.
  f.old_data[700] ^= 1;
  const std::vector<Segment> mismatched{{0, 0, 500}, {500, 500, 500}, {1000, 1000, 500}, {1500, 1500, 500}};
  EXPECT_TRUE(replay_repeats(f.old_data, f.new_data, mismatched).empty());
  // The first copy leaves bytes literal that the second covers.
  const std::vector<Segment> literal{{0, 0, 400}, {500, 1500, 500}, {1000, 1000, 500}, {1500, 500, 500}};
  EXPECT_TRUE(replay_repeats(f.old_data, f.new_data, literal).empty());
}

TEST(ReplayRepeats, EndsTheRepeatWhereTheCopiesPart) {
  Fixture f;
  f.new_data[1800] ^= 1;  // the second copy differs near its end
  const std::vector<Segment> plan{{0, 0, 300}, {300, 1300, 300}, {600, 600, 400},
                                  {1000, 1000, 300}, {1300, 300, 300}, {1600, 1600, 400}};
  // The first copy's last segment runs past the byte that differs: it is left out, the
  // repeat ends where it begins, and the plan's own segment there joins the repeat's last, of
  // the same alignment.
  const std::vector<Segment> left_out{{0, 0, 300}, {300, 1300, 300}, {600, 600, 400}, {1000, 0, 300}, {1300, 1300, 700}};
  EXPECT_EQ(replay_repeats(f.old_data, f.new_data, plan), left_out);
}

// Archives of several copies of one library, edited alike, planned with each piece of each
// copy taken from any old copy at random (the old copies drifted apart a little): the
// replayed plan stays a plan (in order, inside the old file) and leaves no more bytes
// differing or literal.
TEST(ReplayRepeats, KeepsAValidPlanOnArchivesOfCopies) {
  int replays = 0;
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 generator(seed);
    const auto below = [&](std::size_t n) { return static_cast<std::int64_t>(generator() % n); };
    const Bytes library = record_bytes(20'000, seed);
    Bytes updated = library;
    for (int edit = 0; edit < 12; ++edit) updated[static_cast<std::size_t>(below(updated.size()))] = static_cast<std::uint8_t>('A' + edit);
    constexpr int copies = 4;
    Bytes old_data;
    Bytes new_data;
    std::vector<std::int64_t> old_copy_at;
    std::vector<Segment> plan;
    for (int copy = 0; copy < copies; ++copy) {
      const Bytes filler = record_bytes(static_cast<std::size_t>(500 + below(3000)), seed * 10 + static_cast<std::uint32_t>(copy));
      plan.push_back({static_cast<std::int64_t>(new_data.size()), static_cast<std::int64_t>(old_data.size()),
                      static_cast<std::int64_t>(filler.size())});
      Bytes old_copy = library;
      for (int drift = 0; drift < 6; ++drift) old_copy[static_cast<std::size_t>(below(old_copy.size()))] ^= 0x20;
      old_data = concat({old_data, filler});
      old_copy_at.push_back(static_cast<std::int64_t>(old_data.size()));
      old_data = concat({old_data, old_copy});
      new_data = concat({new_data, filler, updated});
    }
    for (int copy = 0; copy < copies; ++copy) {
      const std::int64_t new_pos = plan[static_cast<std::size_t>(copy)].new_end();
      std::vector<Segment> pieces;
      for (std::int64_t at = 0; at < static_cast<std::int64_t>(updated.size());) {
        const std::int64_t length = std::min<std::int64_t>(50 + below(2000), static_cast<std::int64_t>(updated.size()) - at);
        pieces.push_back({new_pos + at, old_copy_at[static_cast<std::size_t>(below(copies))] + at, length});
        at += length;
      }
      plan.insert(plan.end(), pieces.begin(), pieces.end());
    }
    std::sort(plan.begin(), plan.end(), [](const Segment& a, const Segment& b) { return a.new_start < b.new_start; });

    const auto cost = [&](const std::vector<Segment>& segments) {
      std::int64_t differing = 0;
      std::int64_t covered = 0;
      for (const Segment& s : segments) {
        for (std::int64_t i = 0; i < s.length; ++i) {
          differing += new_data[static_cast<std::size_t>(s.new_start + i)] != old_data[static_cast<std::size_t>(s.old_start + i)] ? 1 : 0;
        }
        covered += s.length;
      }
      return std::pair{differing, static_cast<std::int64_t>(new_data.size()) - covered};
    };
    const std::vector<Segment> replayed = replay_repeats(old_data, new_data, plan);
    if (replayed.empty()) continue;
    ++replays;
    ASSERT_TRUE(is_valid_plan(replayed, old_data, new_data));
    EXPECT_LE(cost(replayed).first, cost(plan).first);
    EXPECT_LE(cost(replayed).second, cost(plan).second);
  }
  EXPECT_GT(replays, 0);
}

}  // namespace
}  // namespace deltaforge::detail
