#include <gtest/gtest.h>


#include <algorithm>
#include <cstring>

#include <ostream>
#include <optional>
#include <string>

#include "deltaforge/delta.hpp"
#include "libbz2_decode.hpp"
#include "test_data.hpp"

namespace deltaforge {
namespace {

using testing::concat;
using testing::random_bytes;
using testing::record_bytes;
using testing::slice;

struct Files {
  Bytes old_data;
  Bytes new_data;
};

// The files are made when a test runs, not when the cases are registered: every test process
// (and every listing of the tests) registers all of them.
struct Pair {
  std::string name;
  Files (*make)();
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Pair& test_case, std::ostream* out) { *out << test_case.name; }

Bytes text() { return record_bytes(200'000, 1); }

std::vector<Pair> pairs() {
  return {
      {"empty_to_empty", [] { return Files{}; }},
      {"empty_to_data", [] { return Files{{}, text()}; }},
      {"data_to_empty", [] { return Files{text(), {}}; }},
      {"tiny", [] { return Files{{1, 2, 3}, {1, 2, 4, 5}}; }},
      {"identical", [] { return Files{text(), text()}; }},
      {"small_edit",
       [] {
         Bytes edited = text();
         edited[5000] = 'X';
         edited[90000] ^= 0x55;
         return Files{text(), edited};
       }},
      {"insertion",
       [] {
         const Bytes old_data = text();
         return Files{old_data, concat({slice(old_data, 0, 70'000), random_bytes(3000, 3),
                                        slice(old_data, 70'000, old_data.size())})};
       }},
      {"deletion",
       [] {
         const Bytes old_data = text();
         return Files{old_data, concat({slice(old_data, 0, 50'000), slice(old_data, 80'000, old_data.size())})};
       }},
      {"moved_block",
       [] {
         const Bytes old_data = text();
         return Files{old_data, concat({slice(old_data, 120'000, 160'000), slice(old_data, 0, 120'000),
                                        slice(old_data, 160'000, old_data.size())})};
       }},
      {"unrelated_random", [] { return Files{random_bytes(100'000, 4), random_bytes(120'000, 5)}; }},
      {"zeros_one_byte_changed",
       [] {
         Bytes zeros(1 << 20, 0);
         Bytes zeros_changed = zeros;
         zeros_changed[123'456] = 1;
         return Files{zeros, zeros_changed};
       }},
      {"shuffled_pieces",
       // Pieces of the old file in another order, each in an alignment of its own: a plan of
       // too many triples to measure plans against each other.
       [] {
         const Bytes old_data = random_bytes(1'600'000, 10);
         constexpr std::size_t piece = 48;
         Bytes new_data;
         new_data.reserve(old_data.size());
         for (std::size_t stride = 0; stride < 7; ++stride) {
           for (std::size_t at = stride * piece; at + piece <= old_data.size(); at += 7 * piece) {
             new_data.insert(new_data.end(), old_data.begin() + static_cast<std::ptrdiff_t>(at),
                             old_data.begin() + static_cast<std::ptrdiff_t>(at + piece));
           }
         }
         return Files{old_data, new_data};
       }},
      {"realistic_few_mb",
       [] {
         const Bytes big = record_bytes(3'000'000, 2);
         Bytes big_new = big;
         for (std::size_t i = 1000; i < big_new.size(); i += 37'000) big_new[i] = '#';  // scattered edits
         big_new = concat({slice(big_new, 0, 1'000'000), random_bytes(20'000, 9), slice(big_new, 1'000'000, 2'000'000),
                           slice(big_new, 2'100'000, big_new.size())});
         return Files{big, big_new};
       }},
  };
}

class RoundTrip : public ::testing::TestWithParam<Pair> {};

TEST_P(RoundTrip, ApplyRebuildsNewFile) {
  const Files pair = GetParam().make();
  const Bytes patch = make_delta(pair.old_data, pair.new_data);
  ASSERT_GE(patch.size(), 32U);
  EXPECT_EQ(std::string(patch.begin(), patch.begin() + 8), "BSDIFF40");
  EXPECT_EQ(apply_delta(pair.old_data, patch), pair.new_data);
}

INSTANTIATE_TEST_SUITE_P(Pairs, RoundTrip, ::testing::ValuesIn(pairs()),
                         [](const auto& test_case) { return test_case.param.name; });

TEST(RoundTripSize, SimilarFilesGiveSmallPatches) {
  const Bytes text = record_bytes(500'000, 7);
  Bytes edited = text;
  for (std::size_t i = 0; i < edited.size(); i += 50'000) edited[i] = '!';
  // Ten one-byte edits in half a megabyte of text cost a few hundred bytes, not kilobytes.
  EXPECT_LT(make_delta(text, edited).size(), 1000U);
}

// A patch's diff (1) or extra (2) stream, decompressed.
Bytes patch_stream(const Bytes& patch, int which) {
  std::int64_t control_length = 0;
  std::int64_t diff_length = 0;
  std::memcpy(&control_length, patch.data() + 8, 8);  // small and positive: plain little-endian
  std::memcpy(&diff_length, patch.data() + 16, 8);
  const auto diff_at = static_cast<std::size_t>(32 + control_length);
  const auto extra_at = diff_at + static_cast<std::size_t>(diff_length);
  const std::size_t at = which == 1 ? diff_at : extra_at;
  const std::size_t size = which == 1 ? static_cast<std::size_t>(diff_length) : patch.size() - extra_at;
  std::optional<Bytes> out = testing::libbz2_decode(ByteView(patch).subspan(at, size), std::size_t{64} << 20);
  EXPECT_TRUE(out.has_value()) << "libbz2 refused the stream";
  return out.value_or(Bytes{});
}

// A small update leaves no extra stream to pay for when it can do without: inserted text
// that exists in the old file, but only inside old bytes that other matches already use
// (the same code in two places, say), comes from there; where the old file holds the new
// text whole in another place, that place is used instead and nothing differs at all.
TEST(RoundTripSize, SmallUpdatesNeedNoLiteralBytes) {
  const Bytes old_data = record_bytes(2'000'000, 13);
  const Bytes copied = concat({slice(old_data, 0, 1'000'000), slice(old_data, 1'500'000, 1'500'040),
                               slice(old_data, 300'000, 300'060), slice(old_data, 1'000'000, old_data.size())});
  // The old file holds a passage twice, the second time with two bytes more; the new file
  // has the second form where the first was.
  const Bytes passage = record_bytes(20'000, 14);
  const Bytes passage_changed = concat({slice(passage, 0, 6'000), Bytes{'2'}, slice(passage, 6'000, 12'000), Bytes{'2'},
                                        slice(passage, 12'000, passage.size())});
  const Bytes twice = concat({slice(old_data, 0, 500'000), passage, slice(old_data, 500'000, 900'000), passage_changed});
  const Bytes uses_second = concat({slice(old_data, 0, 500'000), passage_changed, slice(old_data, 500'000, 900'000)});

  struct Case {
    const Bytes* old_data;
    const Bytes* new_data;
  };
  for (const Case& test_case : {Case{&old_data, &copied}, Case{&twice, &uses_second}}) {
    const Bytes patch = make_delta(*test_case.old_data, *test_case.new_data);
    ASSERT_EQ(apply_delta(*test_case.old_data, patch), *test_case.new_data);
    EXPECT_TRUE(patch_stream(patch, 2).empty());
    const Bytes diff = patch_stream(patch, 1);
    EXPECT_TRUE(std::all_of(diff.begin(), diff.end(), [](std::uint8_t d) { return d == 0; }));
  }
}

TEST(RoundTripDeterminism, SamePatchWhateverTheThreadCount) {
  const Bytes old_data = record_bytes(9'000'000, 11);
  // New text, and text copied from far away in the old file.
  const Bytes edited = concat({slice(old_data, 0, 4'000'000), random_bytes(5000, 12),
                               slice(old_data, 7'000'000, 7'000'100), slice(old_data, 4'100'000, old_data.size())});
  // Most of the old file unused: the other kind of index.
  const Bytes rewritten = concat({slice(old_data, 0, 1'000'000), record_bytes(3'000'000, 15)});
  MakeOptions one;
  one.threads = 1;
  MakeOptions four;
  four.threads = 4;
  for (const Bytes& new_data : {edited, rewritten}) {
    EXPECT_EQ(make_delta(old_data, new_data, one), make_delta(old_data, new_data, four));
  }
  // Two copies of one text, each with bursts of edits where the other has none: the plan
  // moves between them, and the path among them is chosen stretch by stretch.
  const Bytes text = record_bytes(3'000'000, 16);
  Bytes first = text;
  Bytes second = text;
  for (std::size_t at = 0; at + 4'000 < text.size(); at += 4'000) {
    Bytes& copy = at % 8'000 == 0 ? first : second;
    for (std::size_t i = at; i < at + 24; ++i) copy[i] = static_cast<std::uint8_t>(copy[i] ^ 0x40U);
  }
  const Bytes copies = concat({first, second});
  EXPECT_EQ(make_delta(copies, text, one), make_delta(copies, text, four));
}

// A small edit leaves little of the old file to index (sorted suffixes); a rewrite leaves
// most of it (sampled grams). Either index must give the same patch with 64-bit positions.
TEST(RoundTripWideIndex, SixtyFourBitPositionsGiveTheSamePatch) {
  const Bytes old_data = record_bytes(300'000, 13);
  Bytes edited = old_data;
  const Bytes other = record_bytes(3000, 99);
  std::copy(other.begin(), other.end(), edited.begin() + 100'000);
  const Bytes rewritten = record_bytes(300'000, 14);
  MakeOptions wide;
  wide.wide_index_threshold = 0;
  for (const Bytes& new_data : {edited, rewritten}) {
    const Bytes patch = make_delta(old_data, new_data, wide);
    EXPECT_EQ(patch, make_delta(old_data, new_data));
    EXPECT_EQ(apply_delta(old_data, patch), new_data);
  }
}

}  // namespace
}  // namespace deltaforge
