#include <gtest/gtest.h>

#include <random>
#include <string>

#include "match/gram_index.hpp"
#include "match/suffix_array.hpp"

namespace deltaforge::detail {
namespace {

ByteView bytes_of(const std::string& text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

using Build = std::unique_ptr<MatchIndex> (*)(ByteView, const std::vector<OldRun>&, std::size_t shortest,
                                              std::size_t wide_threshold);

std::unique_ptr<MatchIndex> sorted_suffixes(ByteView old_data, const std::vector<OldRun>& runs, std::size_t shortest,
                                            std::size_t wide_threshold) {
  return build_suffix_index(old_data, runs, shortest, wide_threshold, 1);
}

// Two threads: the result must not depend on how the work was split.
std::unique_ptr<MatchIndex> sampled_grams(ByteView old_data, const std::vector<OldRun>& runs, std::size_t shortest,
                                          std::size_t wide_threshold) {
  return build_gram_index(old_data, runs, shortest, wide_threshold, 2);
}

struct IndexKind {
  const char* name;
  Build build;
};

void PrintTo(const IndexKind& kind, std::ostream* out) { *out << kind.name; }

class EachIndex : public ::testing::TestWithParam<IndexKind> {};

INSTANTIATE_TEST_SUITE_P(MatchIndex, EachIndex,
                         ::testing::Values(IndexKind{"SortedSuffixes", sorted_suffixes},
                                           IndexKind{"SampledGrams", sampled_grams}),
                         [](const auto& kind) { return std::string(kind.param.name); });

TEST_P(EachIndex, FindsTheLongestMatchInsideOneRun) {
  //                       0         1         2         3
  //                       0123456789012345678901234567890123456789
  const std::string old_text = "xxxxABCDEFGHIJKLMNOPyyyyQRSTUVWXYZ012345";
  const std::vector<OldRun> runs = {{4, 16}, {24, 16}};
  const auto index = GetParam().build(bytes_of(old_text), runs, 8, std::size_t{1} << 31);

  const auto found = index->longest_match(bytes_of("CDEFGHIJKLMNOP!!"), 1024, 8);
  EXPECT_EQ(found.old_pos, 6);
  EXPECT_EQ(found.length, 14);

  // The two runs lie next to each other in the old file's index order but not in the old
  // file: a match must not run from the first into the second.
  const auto across = index->longest_match(bytes_of("IJKLMNOPQRSTUVWX"), 1024, 8);
  EXPECT_EQ(across.old_pos, 12);
  EXPECT_EQ(across.length, 8);

  // Bytes outside the runs are not indexed, and short matches are not reported.
  EXPECT_EQ(index->longest_match(bytes_of("xxxxABCD"), 1024, 8).length, 0);
  EXPECT_EQ(index->longest_match(bytes_of("QRSTU!!!!!"), 1024, 8).length, 0);
}

// Every index must find the longest match whenever it reaches the length asked for, at
// whatever offset it starts: the sampled grams only see every few positions of the old file.
TEST_P(EachIndex, AgreesWithAnExhaustiveSearch) {
  constexpr std::size_t shortest = 16;
  for (std::uint32_t seed = 7; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 generator(seed);
    // Four letters: many grams repeat, as in real data, without runs long enough to tie.
    Bytes old_data(20'000);
    for (auto& byte : old_data) byte = static_cast<std::uint8_t>("acgt"[generator() % 4]);
    std::vector<OldRun> runs;
    for (std::int64_t at = 0; at < 20'000; at += 1000) runs.push_back({at + 37, 700 + at % 200});
    const auto index = GetParam().build(old_data, runs, shortest, std::size_t{1} << 31);

    int long_matches = 0;
    for (int trial = 0; trial < 2000; ++trial) {
      const std::size_t from = generator() % 19'900;
      // A third of the needles are not cut: their match may run to the needle's end.
      const std::size_t keep = 8 + generator() % 138;
      Bytes needle(old_data.begin() + static_cast<std::ptrdiff_t>(from),
                   old_data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(from + 100, old_data.size())));
      if (keep < needle.size()) needle[keep] = 'x';

      std::int64_t longest = 0;
      for (const OldRun& run : runs) {
        for (std::int64_t start = run.start; start < run.start + run.length; ++start) {
          std::int64_t length = 0;
          while (length < run.start + run.length - start && length < static_cast<std::int64_t>(needle.size()) &&
                 old_data[static_cast<std::size_t>(start + length)] == needle[static_cast<std::size_t>(length)]) {
            ++length;
          }
          longest = std::max(longest, length);
        }
      }

      const auto found = index->longest_match(needle, 1024, shortest);
      if (longest < static_cast<std::int64_t>(shortest)) {
        EXPECT_EQ(found.length, 0) << "trial " << trial;
        continue;
      }
      ++long_matches;
      ASSERT_EQ(found.length, longest) << "trial " << trial;
      for (std::int64_t i = 0; i < found.length; ++i) {
        ASSERT_EQ(old_data[static_cast<std::size_t>(found.old_pos + i)], needle[static_cast<std::size_t>(i)]);
      }
    }
    EXPECT_GT(long_matches, 500);
  }
}

// Thousands of copies of one gram, each followed by bytes of its own: only an index that
// orders the copies by what follows them finds the one a needle continues. The cases keep
// every copy a full sort's depth from the end, or put the last copy nearer; one has more
// copies than the index sorts by keys. The needles also start a few bytes before a copy.
TEST_P(EachIndex, FindsOneCopyAmongManyOfItsFirstBytes) {
  struct Case {
    std::size_t copies;
    bool padded;
  };
  for (const Case& shape : {Case{300, true}, Case{300, false}, Case{17'000, true}}) {
    SCOPED_TRACE(std::to_string(shape.copies) + (shape.padded ? " padded" : " unpadded"));
    constexpr std::size_t record = 36;  // a multiple of the sampling step, so every copy is sampled
    std::mt19937 generator(static_cast<std::uint32_t>(shape.copies));
    Bytes old_data;
    for (std::size_t i = 0; i < shape.copies; ++i) {
      for (const char letter : std::string("ABCDEFGH")) old_data.push_back(static_cast<std::uint8_t>(letter));
      for (std::size_t k = 8; k < record; ++k) old_data.push_back(static_cast<std::uint8_t>('a' + generator() % 16));
    }
    if (shape.padded) old_data.resize(old_data.size() + 64, '#');
    const std::vector<OldRun> runs = {{0, static_cast<std::int64_t>(old_data.size())}};
    const auto index = GetParam().build(old_data, runs, 16, std::size_t{1} << 31);
    for (const std::size_t copy : {std::size_t{1}, shape.copies / 2, shape.copies - 1}) {
      for (const std::size_t before : {std::size_t{0}, std::size_t{3}}) {
        const std::size_t from = copy * record - before;
        Bytes needle(old_data.begin() + static_cast<std::ptrdiff_t>(from),
                     old_data.begin() + static_cast<std::ptrdiff_t>(from + before + record));
        needle.push_back('!');
        const auto found = index->longest_match(needle, 1024, 16);
        EXPECT_EQ(found.old_pos, static_cast<std::int64_t>(from)) << "copy " << copy << ", " << before << " before";
        EXPECT_EQ(found.length, static_cast<std::int64_t>(before + record)) << "copy " << copy << ", " << before << " before";
      }
    }
  }
}

TEST_P(EachIndex, SwitchesToWidePositionsAtTheThreshold) {
  const std::string old_text(4096, 'a');
  const std::vector<OldRun> runs = {{0, 4096}};
  EXPECT_FALSE(GetParam().build(bytes_of(old_text), runs, 16, 4097)->wide_positions());
  const auto wide = GetParam().build(bytes_of(old_text), runs, 16, 4096);
  EXPECT_TRUE(wide->wide_positions());
  EXPECT_EQ(wide->longest_match(bytes_of(std::string(100, 'a')), 1024, 16).length, 100);
}

}  // namespace
}  // namespace deltaforge::detail
