#pragma once
// A hash table of 8-byte grams sampled every few bytes of the parts of the old file that
// long matches did not already use: about one byte per indexed byte, built in one pass.

#include <memory>
#include <vector>

#include "match_index.hpp"

namespace deltaforge::detail {

// Finds every match of at least `shortest` bytes (8 or more) that the sorted suffixes would;
// where many old positions share a prefix it compares a bounded number of them, so the
// longest is then likely but not certain. Positions take 64 bits once the old file reaches
// `wide_threshold` bytes.
std::unique_ptr<MatchIndex> build_gram_index(ByteView old_data, const std::vector<OldRun>& runs,
                                             std::size_t shortest, std::size_t wide_threshold, unsigned threads);

}  // namespace deltaforge::detail
