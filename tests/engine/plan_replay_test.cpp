#include <gtest/gtest.h>

#include <ostream>

#include "plan_replay.hpp"
#include "test_data.hpp"

namespace deltaforge::detail {

void PrintTo(const Segment& s, std::ostream* out) { *out << "{" << s.new_start << ", " << s.old_start << ", " << s.length << "}"; }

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
  for (const bool cut_at_parting : {false, true}) {
    const std::vector<Segment> expected{{0, 0, 500}, {500, 1500, 500}, {1000, 0, 500}, {1500, 1500, 500}};
    EXPECT_EQ(replay_repeats(f.old_data, f.new_data, plan, cut_at_parting), expected);
  }
}

TEST(ReplayRepeats, LeavesAPlanAloneWhereRepeatingWouldCostMore) {
  Fixture f;
  // The first copy codes a byte against a different old byte, the second codes it exactly.
  f.old_data[700] ^= 1;
  const std::vector<Segment> mismatched{{0, 0, 500}, {500, 500, 500}, {1000, 1000, 500}, {1500, 1500, 500}};
  EXPECT_TRUE(replay_repeats(f.old_data, f.new_data, mismatched, false).empty());
  // The first copy leaves bytes literal that the second covers.
  const std::vector<Segment> literal{{0, 0, 400}, {500, 1500, 500}, {1000, 1000, 500}, {1500, 500, 500}};
  EXPECT_TRUE(replay_repeats(f.old_data, f.new_data, literal, false).empty());
}

TEST(ReplayRepeats, EndsTheRepeatWhereTheCopiesPart) {
  Fixture f;
  f.new_data[1800] ^= 1;  // the second copy differs near its end
  const std::vector<Segment> plan{{0, 0, 300}, {300, 1300, 300}, {600, 600, 400},
                                  {1000, 1000, 300}, {1300, 300, 300}, {1600, 1600, 400}};
  // Cut where the copies part: the first copy's last segment serves up to the byte that
  // differs, and the plan goes on from there.
  const std::vector<Segment> cut{{0, 0, 300}, {300, 1300, 300}, {600, 600, 400}, {1000, 0, 300},
                                 {1300, 1300, 300}, {1600, 600, 200}, {1800, 1800, 200}};
  EXPECT_EQ(replay_repeats(f.old_data, f.new_data, plan, true), cut);
  // Or left out: the repeat ends where that segment begins, and the plan's own segment
  // there joins the repeat's last, of the same alignment.
  const std::vector<Segment> left_out{{0, 0, 300}, {300, 1300, 300}, {600, 600, 400}, {1000, 0, 300}, {1300, 1300, 700}};
  EXPECT_EQ(replay_repeats(f.old_data, f.new_data, plan, false), left_out);
}

}  // namespace
}  // namespace deltaforge::detail
