#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "match/gap_resolver.hpp"
#include "plan_testing.hpp"

namespace deltaforge::detail {
namespace {

// Where the old text after a '|' starts in the old file (zeros fill the rest): a seek this
// long is no longer near (see drop_excursions).
constexpr std::int64_t far_start = 100'000;

struct ResolveCase {
  const char* name;
  std::int64_t mismatch_weight;
  std::string old_text;
  std::string new_text;
  std::vector<Segment> anchors;  // {new_start, old_start, length}
  std::vector<Segment> expected;
};

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(ResolveGaps, ExtendsSplitsAndFoldsStretches) {
  const ResolveCase cases[] = {
      // Forward: the last stretch reaches on to the end of the new file where that pays.
      {"forward through a mismatch that the matches after it outweigh", 1, "abcdefgh", "abcdeXgh", {{0, 0, 3}}, {{0, 0, 8}}},
      {"forward stops before a mismatch weighing two matches", 2, "abcdefgh", "abcdeXgh", {{0, 0, 3}}, {{0, 0, 5}}},
      {"forward stops at the old file's end", 1, "abcd", "abcdef", {{0, 0, 2}}, {{0, 0, 4}}},
      // Backward: the first stretch reaches back to the start of the new file.
      {"backward through a mismatch to the new file's start", 1, "abcdefghij", "abcdXfghij", {{7, 7, 3}}, {{0, 0, 10}}},
      {"backward stops at the old file's start", 1, "cdefgh", "abcdefgh", {{6, 4, 2}}, {{2, 0, 6}}},
      // A gap between two stretches of one alignment that costs few mismatches joins them.
      {"a gap in one alignment is coded as differences", 1, "abcdefghij", "abXdefgXij", {{0, 0, 2}, {8, 8, 2}},
       {{0, 0, 10}}},
      // Thirteen mismatches in sixteen bytes cost less than sixteen dear literals and a
      // triple, but more than sixteen cheap ones and a triple.
      {"a mostly changed gap joins where literals are dear", 1, "ABCDEFGH0123456789abcdefIJKLMNOP",
       "ABCDEFGH0xxxx5xxxxaxxxxxIJKLMNOP", {{0, 0, 8}, {24, 24, 8}}, {{0, 0, 32}}},
      {"and stays apart where they are cheap", 4, "ABCDEFGH0123456789abcdefIJKLMNOP", "ABCDEFGH0xxxx5xxxxaxxxxxIJKLMNOP",
       {{0, 0, 8}, {24, 24, 8}}, {{0, 0, 9}, {24, 24, 8}}},
      // Where both stretches reach across the whole gap, they meet where the alignments part.
      {"where both alignments match alike, the later stretch takes the gap", 1, "abcdefuvcdefYZ", "abcdefYZ",
       {{0, 0, 2}, {6, 12, 2}}, {{0, 0, 2}, {2, 8, 6}}},
      {"the split leaves each alignment's mismatch to the other", 1, "ABcdeQgh--cdRfghYZ", "ABcdefghYZ",
       {{0, 0, 2}, {8, 16, 2}}, {{0, 0, 5}, {5, 13, 5}}},
      // A short excursion between two stretches of one alignment is coded in that alignment.
      {"an excursion of four mismatches is folded", 1, "abcdefghijklmnopWXYZ", "abcdefWXYZklmnop",
       {{0, 0, 6}, {6, 16, 4}, {10, 10, 6}}, {{0, 0, 16}}},
      {"an excursion of seventeen mismatches is kept", 1, "abcdefghijklmnopqrstuvwxyzQRSTUVWXYZ0123456",
       "abcdefQRSTUVWXYZ0123456xyz", {{0, 0, 6}, {6, 26, 17}, {23, 23, 3}}, {{0, 0, 6}, {6, 26, 17}, {23, 23, 3}}},
      // A short excursion far off between two stretches of nearby alignments is left literal.
      {"a far excursion between near alignments is dropped", 1, "abcdefghijklmnop|WXYZ", "abcdefghWXYZijklmnop",
       {{0, 0, 8}, {8, far_start, 4}, {12, 8, 8}}, {{0, 0, 8}, {12, 8, 8}}},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t bar = c.old_text.find('|');
    Bytes old_data = bytes_of(c.old_text.substr(0, bar));
    if (bar != std::string::npos) {
      old_data.resize(static_cast<std::size_t>(far_start));
      old_data.insert(old_data.end(), c.old_text.begin() + static_cast<std::ptrdiff_t>(bar) + 1, c.old_text.end());
    }
    const Bytes new_data = bytes_of(c.new_text);
    EXPECT_TRUE(is_valid_plan(c.anchors, old_data, new_data));
    const std::vector<Segment> resolved = resolve_gaps(FilePair(old_data, new_data), prices_with_weight(c.mismatch_weight), c.anchors);
    EXPECT_EQ(resolved, c.expected);
    EXPECT_TRUE(is_valid_plan(resolved, old_data, new_data));
  }
}

}  // namespace
}  // namespace deltaforge::detail
