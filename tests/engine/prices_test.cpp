#include "prices.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace deltaforge::detail {
namespace {

TEST(Prices, MismatchWeightFollowsWhatSamplesCompressTo) {
  struct Case {
    std::size_t raw;
    std::size_t compressed;
    std::int64_t weight;
    std::int64_t literal;
  };
  const Case cases[] = {
      {1000, 500, 1, 8},   // two to one: a mismatch outweighs one matching byte
      {1000, 333, 2, 5},   //
      {1000, 250, 3, 4},   //
      {1000, 200, 4, 3},   // five to one
      {1000, 10, 4, 3},    // a hundred to one: as cheap as literals come
      {1000, 700, 1, 8},   // under two to one: as dear as they come
      {1000, 1000, 1, 8},  // nothing saved
      {1000, 1012, 1, 8},  // grown, as bytes already compressed grow
      {0, 0, 1, 8},        // an empty file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.raw << " -> " << c.compressed);
    const Prices prices = prices_for(c.raw, c.compressed);
    EXPECT_EQ(prices.mismatch_weight(), c.weight);
    EXPECT_EQ(prices.literal, c.literal);
  }
  for (std::int64_t weight = min_mismatch_weight; weight <= max_mismatch_weight; ++weight) {
    EXPECT_EQ(prices_with_weight(weight).mismatch_weight(), weight);
  }
}

TEST(Prices, SeekCostsItsMagnitudesBytes) {
  const Prices prices;
  EXPECT_EQ(prices.seek(0), 0);
  EXPECT_EQ(prices.seek(255), prices.seek_byte);
  EXPECT_EQ(prices.seek(-255), prices.seek_byte);
  EXPECT_EQ(prices.seek(256), 2 * prices.seek_byte);
  EXPECT_EQ(prices.seek(std::numeric_limits<std::int64_t>::min()), 8 * prices.seek_byte);
}

TEST(Prices, TallyIsPricedAndComparedPartByPart) {
  const Prices prices = prices_with_weight(3);
  EXPECT_EQ(price_of({2, 3, 1}, prices), 2 * 16 + 3 * 4 + 112);
  EXPECT_TRUE((Tally{1, 2, 0}).no_dearer_than({1, 2, 0}));
  EXPECT_TRUE((Tally{0, 2, 0}).no_dearer_than({1, 2, 0}));
  EXPECT_FALSE((Tally{0, 3, 0}).no_dearer_than({1, 2, 0}));
  EXPECT_FALSE((Tally{1, 2, 1}).no_dearer_than({1, 2, 0}));
}

}  // namespace
}  // namespace deltaforge::detail
