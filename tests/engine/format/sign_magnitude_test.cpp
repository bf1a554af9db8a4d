/*
 * Checks the eight-byte integer encoding both ways against fixed bytes: the magnitude is
 * little-endian and the top bit of the last byte is the sign, so -1 is 1, six zeros and 0x80.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "format/sign_magnitude.hpp"

namespace deltaforge::detail {
namespace {

TEST(SignMagnitude, KnownEncodings) {
  struct Case {
    std::int64_t value;
    std::array<std::uint8_t, 8> bytes;
  };
  const Case cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {1, {1, 0, 0, 0, 0, 0, 0, 0}},
      {-1, {1, 0, 0, 0, 0, 0, 0, 0x80}},
      {0x0102030405, {5, 4, 3, 2, 1, 0, 0, 0}},
      {-0x0102030405, {5, 4, 3, 2, 1, 0, 0, 0x80}},
      {std::numeric_limits<std::int64_t>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 8> out{};
    encode_integer(c.value, out.data());
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(decode_integer(c.bytes.data()), c.value);
  }
}

TEST(SignMagnitude, NegativeZeroAndAllOnesDecodeSafely) {
  // Zero encodes without the sign bit, so this pattern cannot come back from a round trip and is
  // only decoded.
  const std::array<std::uint8_t, 8> negative_zero{0, 0, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(decode_integer(negative_zero.data()), 0);
  const std::array<std::uint8_t, 8> all_ones{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // The magnitude has 63 bits, so the lowest value decoded is -(2^63 - 1).
  EXPECT_EQ(decode_integer(all_ones.data()), -std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace deltaforge::detail
