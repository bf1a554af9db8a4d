#include <gtest/gtest.h>

#include <string>

#include "suffix_array.hpp"

namespace deltaforge::detail {
namespace {

ByteView bytes_of(const std::string& text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(SuffixIndex, FindsTheLongestMatchInsideOneRun) {
  //                       0         1         2         3
  //                       0123456789012345678901234567890123456789
  const std::string old_text = "xxxxABCDEFGHIJKLMNOPyyyyQRSTUVWXYZ012345";
  const std::vector<OldRun> runs = {{4, 16}, {24, 16}};
  const auto index = build_suffix_index(bytes_of(old_text), runs, std::size_t{1} << 31, 1);

  const auto found = index->longest_match(bytes_of("CDEFGHIJKLMNOP!!"), 1024, 8);
  EXPECT_EQ(found.old_pos, 6);
  EXPECT_EQ(found.length, 14);

  // The two runs lie next to each other in the index but not in the old file: a match must
  // not run from the first into the second.
  const auto across = index->longest_match(bytes_of("IJKLMNOPQRSTUVWX"), 1024, 8);
  EXPECT_EQ(across.old_pos, 12);
  EXPECT_EQ(across.length, 8);

  // Bytes outside the runs are not indexed, and short matches are not reported.
  EXPECT_EQ(index->longest_match(bytes_of("xxxxABCD"), 1024, 8).length, 0);
  EXPECT_EQ(index->longest_match(bytes_of("QRSTU!!!!!"), 1024, 8).length, 0);
}

TEST(SuffixIndex, SwitchesToWidePositionsAtTheThreshold) {
  const std::string old_text(4096, 'a');
  const std::vector<OldRun> runs = {{0, 4096}};
  EXPECT_FALSE(build_suffix_index(bytes_of(old_text), runs, 4097, 1)->wide_positions());
  EXPECT_TRUE(build_suffix_index(bytes_of(old_text), runs, 4096, 1)->wide_positions());
}

}  // namespace
}  // namespace deltaforge::detail
