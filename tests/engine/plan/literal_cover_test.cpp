#include <gtest/gtest.h>

#include <algorithm>

#include "plan/literal_cover.hpp"
#include "plan_testing.hpp"
#include "test_data.hpp"

namespace deltaforge::detail {
namespace {

using testing::concat;
using testing::record_bytes;
using testing::slice;

// The old file holds a passage twice, the second time with a byte more, and the new file
// has the second form where the first was. A plan that follows the first copy leaves the
// added byte literal; the old file holds the whole passage exactly in the second copy.
TEST(CoverLiterals, TakesAWholeMatchThroughLiteralBytesFromElsewhere) {
  const Bytes head = record_bytes(100'000, 21);
  const Bytes passage = record_bytes(30'000, 22);
  const Bytes tail = record_bytes(100'000, 23);
  const Bytes changed = concat({slice(passage, 0, 10'000), Bytes{'2'}, slice(passage, 10'000, passage.size())});
  const Bytes old_data = concat({head, passage, tail, changed});
  const Bytes new_data = concat({head, changed, tail});

  const std::int64_t insert_at = 110'000;
  const std::vector<Segment> plan{{0, 0, insert_at},
                                  {insert_at + 1, insert_at, static_cast<std::int64_t>(new_data.size()) - insert_at - 1}};
  const std::vector<Segment> covered = cover_literals(old_data, new_data, plan, prices_with_weight(2), 2);
  ASSERT_FALSE(covered.empty());

  // A plan without gaps (nothing literal is left), each segment an exact match.
  ASSERT_TRUE(is_valid_plan(covered, old_data, new_data));
  std::int64_t cursor = 0;
  for (const Segment& segment : covered) {
    EXPECT_EQ(segment.new_start, cursor);
    EXPECT_TRUE(std::equal(new_data.begin() + segment.new_start, new_data.begin() + segment.new_end(),
                           old_data.begin() + segment.old_start));
    cursor = segment.new_end();
  }
  EXPECT_EQ(cursor, static_cast<std::int64_t>(new_data.size()));
  // The byte that was literal now comes from the second copy.
  const auto through = std::find_if(covered.begin(), covered.end(),
                                    [&](const Segment& s) { return s.new_start <= insert_at && s.new_end() > insert_at; });
  ASSERT_NE(through, covered.end());
  EXPECT_GE(through->old_start, static_cast<std::int64_t>(head.size() + passage.size() + tail.size()));
}

}  // namespace
}  // namespace deltaforge::detail
