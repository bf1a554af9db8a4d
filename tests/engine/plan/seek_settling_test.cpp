#include <gtest/gtest.h>

#include <string>

#include "plan/seek_settling.hpp"
#include "plan_testing.hpp"
#include "test_data.hpp"

namespace deltaforge::detail {
namespace {

using testing::concat;
using testing::random_bytes;
using testing::record_bytes;
using testing::slice;

Bytes text_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The old file holds a text twice, the second copy at `far`; the new file is that text with
// eight bytes put in halfway in place of `replaced` old ones, and its plan takes the second
// half from the far copy, which matches it just as well.
struct SettleCase {
  const char* name;
  std::size_t replaced;
  int flip_near_at;  // if not negative, this byte of the near copy differs
  std::vector<Segment> expected;  // empty: the plan is left as it is
};

TEST(SettleSeeks, MovesASegmentToTheOldBytesThatGoOnWhereTheLastLeftOff) {
  const Bytes text = record_bytes(1000, 7);
  const std::int64_t far = 6000;
  const SettleCase cases[] = {
      {"inserted: the old bytes go on after the insertion", 0, -1, {{0, 0, 500}, {508, 500, 500}}},
      {"replaced: the old bytes go on past as many bytes", 8, -1, {{0, 0, 500}, {508, 508, 492}}},
      {"replaced fewer: the old bytes go on a little further", 5, -1, {{0, 0, 500}, {508, 505, 495}}},
      {"the near copy would code one more mismatch", 0, 700, {}},
  };
  for (const SettleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes near = text;
    if (c.flip_near_at >= 0) near[static_cast<std::size_t>(c.flip_near_at)] ^= 1;
    const Bytes old_data = concat({near, random_bytes(static_cast<std::size_t>(far) - 1000, 3), text});
    const std::size_t resume = 500 + c.replaced;
    const Bytes new_data = concat({slice(text, 0, 500), text_of("INSERTED"), slice(text, resume, 1000)});
    const auto rest = static_cast<std::int64_t>(1000 - resume);
    const std::vector<Segment> plan{{0, 0, 500}, {508, far + static_cast<std::int64_t>(resume), rest}};
    EXPECT_EQ(settle_seeks(old_data, new_data, plan, 1), c.expected);
  }
}

TEST(SettleSeeks, TakesTheNearerOfTwoCopiesWithinReach) {
  const Bytes text = record_bytes(1000, 7);
  const ByteView rest = slice(text, 505, 1000);
  // The rest of the text follows five replaced bytes, and again two bytes further on.
  const Bytes old_data = concat({slice(text, 0, 500), text_of("XXXXX"), rest, text_of("YY"), rest});
  const Bytes new_data = concat({slice(text, 0, 500), text_of("INSERTED"), rest});
  const std::vector<Segment> plan{{0, 0, 500}, {508, 1002, 495}};
  const std::vector<Segment> expected{{0, 0, 500}, {508, 505, 495}};
  EXPECT_EQ(settle_seeks(old_data, new_data, plan, 1), expected);
}

TEST(SettleSeeks, JoinsASegmentThatNowContinuesTheOneBefore) {
  const Bytes text = record_bytes(1000, 7);
  const Bytes old_data = concat({text, random_bytes(5000, 3), text});
  const std::vector<Segment> plan{{0, 0, 500}, {500, 6500, 500}};
  const std::vector<Segment> expected{{0, 0, 1000}};
  EXPECT_EQ(settle_seeks(old_data, text, plan, 1), expected);
}

TEST(SettleSeeks, NeverMovesASegmentPastTheOldFilesEnd) {
  const Bytes text = record_bytes(1000, 7);
  const Bytes new_data = concat({text, text_of("INSERTED"), slice(text, 0, 200)});
  const std::vector<Segment> plan{{0, 0, 1000}, {1008, 0, 200}};
  EXPECT_TRUE(settle_seeks(text, new_data, plan, 1).empty());
}

// A plan of thousands of segments is settled in parts side by side, each part from the
// segment before it as planned. Here the old file holds the text three times, the plan takes
// each piece from any copy, and settling moves every piece to the copy of the one before:
// each part comes out wrong at first and is settled again. Pieces found only once stop that.
TEST(SettleSeeks, SettlesALongPlanAsOnePassDoesOnAnyNumberOfThreads) {
  constexpr std::size_t pieces = 5000;
  constexpr std::int64_t piece = 32;
  const Bytes text = record_bytes(pieces * piece, 7);
  const Bytes lone = random_bytes(pieces * piece, 5);
  const auto text_size = static_cast<std::int64_t>(text.size());
  const std::int64_t copies[] = {0, text_size + 4096, 2 * (text_size + 4096)};
  const std::int64_t lone_start = 3 * (text_size + 4096);
  const Bytes old_data =
      concat({text, random_bytes(4096, 1), text, random_bytes(4096, 2), text, random_bytes(4096, 3), lone});
  Bytes new_data;
  std::vector<Segment> plan;
  std::uint32_t state = 11;
  for (std::size_t i = 0; i < pieces; ++i) {
    state = state * 1103515245U + 12345U;
    const bool alone = i % 97 == 50;
    const auto from = static_cast<std::int64_t>(i) * piece;
    new_data.insert(new_data.end(), {'I', 'N', 'S', 'E', 'R', 'T', 'E', 'D'});
    const auto new_start = static_cast<std::int64_t>(new_data.size());
    const ByteView bytes = slice(alone ? lone : text, static_cast<std::size_t>(from), static_cast<std::size_t>(from + piece));
    new_data.insert(new_data.end(), bytes.begin(), bytes.end());
    plan.push_back({new_start, (alone ? lone_start : copies[(state >> 16) % 3]) + from, piece});
  }

  const std::vector<Segment> one_pass = settle_seeks(old_data, new_data, plan, 1);
  ASSERT_EQ(one_pass.size(), plan.size());
  std::size_t moved = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) if (one_pass[i].old_start != plan[i].old_start) ++moved;
  EXPECT_GT(moved, pieces / 2);
  for (const unsigned threads : {2U, 3U, 8U}) EXPECT_EQ(settle_seeks(old_data, new_data, plan, threads), one_pass) << threads;
}

}  // namespace
}  // namespace deltaforge::detail
