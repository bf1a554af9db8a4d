#include "size_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

struct SizeCase {
  std::uint64_t bytes;
  const char* shown;
};

// Ties (x.xx5 exactly) go to the even digit; everything else to the nearest hundredth.
constexpr SizeCase size_cases[] = {
    {0, "0.00"},
    {5, "0.00"},         // 0.0049 rounds down
    {6, "0.01"},         // 0.0059 rounds up
    {10, "0.01"},
    {128, "0.12"},       // 0.125 exactly: tie, 2 is even
    {384, "0.38"},       // 0.375 exactly: tie, 8 is even
    {640, "0.62"},       // 0.625 exactly: tie stays down
    {896, "0.88"},       // 0.875 exactly: tie goes up
    {1023, "1.00"},      // rounding carries into the whole kilobytes
    {1024, "1.00"},
    {1536, "1.50"},
    {10239, "10.00"},    // carry across a digit boundary of the whole part
    {1048576, "1024.00"},
    {1048575, "1024.00"},
    {std::numeric_limits<std::uint64_t>::max(), "18014398509481984.00"},
};

TEST(FormatKilobytes, RoundsToTwoDecimalsWithTiesToEven) {
  for (const auto& [bytes, shown] : size_cases) {
    EXPECT_EQ(deltaforge::format_kilobytes(bytes), shown) << bytes << " bytes";
  }
}

}  // namespace
