#include <gtest/gtest.h>

#include <random>
#include <string>

#include "plan/match_pruning.hpp"
#include "plan_testing.hpp"
#include "test_data.hpp"

namespace deltaforge::detail {
namespace {

using testing::concat;
using testing::random_bytes;

Bytes text_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A string of `length` three-byte characters in the range UTF-8 gives most Chinese ones.
Bytes han_string(std::mt19937& random, std::size_t length) {
  Bytes text;
  for (std::size_t i = 0; i < length; ++i) {
    text.push_back(static_cast<std::uint8_t>(0xE4 + random() % 6));
    text.push_back(static_cast<std::uint8_t>(0x80 + random() % 64));
    text.push_back(static_cast<std::uint8_t>(0x80 + random() % 64));
  }
  return text;
}

// A file of dialogue records, the same structure around every string; the strings come from
// `seed`. Where every string was translated, the plan for a new file against an old one is the
// structure between the strings, each piece matched to the same piece in the old file.
struct Dialogue {
  Bytes bytes;
  std::vector<std::pair<std::int64_t, std::int64_t>> structure;  // [start, end) of each piece
};

Dialogue dialogue(std::uint32_t seed, std::size_t records) {
  std::mt19937 random(seed);
  const std::string pieces[] = {"{\n      \"speaker\": \"", "\",\n      \"lines\": [\n        \"", "\",\n        \"",
                                "\"\n      ]\n    },\n    "};
  Dialogue out;
  for (std::size_t r = 0; r < records; ++r) {
    for (const std::string& piece : pieces) {
      const auto start = static_cast<std::int64_t>(out.bytes.size());
      out.structure.emplace_back(start, start + static_cast<std::int64_t>(piece.size()));
      out.bytes.insert(out.bytes.end(), piece.begin(), piece.end());
      if (&piece != &pieces[3]) {
        const Bytes said = han_string(random, 2 + random() % 10);
        out.bytes.insert(out.bytes.end(), said.begin(), said.end());
      }
    }
  }
  return out;
}

TEST(PruneShortMatches, GivesTheRecurringStructureBetweenTranslatedStringsBackToTheLiterals) {
  const Dialogue old_file = dialogue(1, 400);
  const Dialogue new_file = dialogue(2, 400);
  // Each piece matches the same piece of any record, and the matcher takes whichever it finds
  // first: here they take turns between the two halves of the old file.
  constexpr std::size_t pieces_per_record = 4;
  std::vector<Segment> plan;
  for (std::size_t i = 0; i < new_file.structure.size(); ++i) {
    const auto [start, end] = new_file.structure[i];
    const std::size_t far_record = i % 2 * 200 + i / pieces_per_record % 200;
    const std::size_t same_piece = far_record * pieces_per_record + i % pieces_per_record;
    plan.push_back({start, old_file.structure[same_piece].first, end - start});
  }
  const std::vector<Segment> pruned = prune_short_matches(old_file.bytes, new_file.bytes, plan, 2);
  EXPECT_TRUE(is_valid_plan(pruned, old_file.bytes, new_file.bytes));
  // The stream read both ways side by side, or one way after the other: the same choice.
  EXPECT_EQ(prune_short_matches(old_file.bytes, new_file.bytes, plan, 1), pruned);
  // Only the first records' structure is new to the extra stream; past them it all recurs.
  const std::int64_t first_records = new_file.structure[4 * pieces_per_record].first;
  for (const Segment& segment : pruned) EXPECT_LT(segment.new_start, first_records);
}

// A short match between literal runs of random bytes: kept unless what it matches recurs
// around it, where the literal runs would carry it for next to nothing.
struct KeepCase {
  const char* name;
  std::size_t match_length;
  bool repeated_around;
  bool kept;
};

TEST(PruneShortMatches, KeepsAMatchThatPaysForItsTriple) {
  const KeepCase cases[] = {
      {"bytes new to the extra stream pay for their triple", 48, false, true},
      {"bytes the literal runs repeat cost less than a triple", 48, true, false},
      {"a long match is kept even where it repeats", 300, true, true},
  };
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes match = random_bytes(c.match_length, 5);
    // The match lies far into the old file: its triple's seek takes three bytes.
    const Bytes old_data = concat({random_bytes(70000, 6), match, random_bytes(1000, 7)});
    // Literal runs before and after the match, each followed by a copy of it when it repeats.
    const auto literal_runs = [&](std::uint32_t seed) {
      Bytes runs;
      for (std::uint32_t i = 0; i < 8; ++i) {
        const Bytes literal = random_bytes(100, seed + i);
        runs.insert(runs.end(), literal.begin(), literal.end());
        if (c.repeated_around) runs.insert(runs.end(), match.begin(), match.end());
      }
      return runs;
    };
    const Bytes before = literal_runs(10);
    const Bytes new_data = concat({before, match, literal_runs(20), text_of("end")});
    const std::vector<Segment> plan{
        {static_cast<std::int64_t>(before.size()), 70000, static_cast<std::int64_t>(c.match_length)}};
    const std::vector<Segment> expected = c.kept ? plan : std::vector<Segment>{};
    EXPECT_EQ(prune_short_matches(old_data, new_data, plan, 2), expected);
  }
}

}  // namespace
}  // namespace deltaforge::detail
