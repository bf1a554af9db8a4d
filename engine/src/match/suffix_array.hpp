#pragma once
// Sorted suffixes of the parts of the old file that long matches did not already use: the
// exact longest match, at about 6 bytes per indexed byte (10 with 64-bit positions).

#include <memory>
#include <vector>

#include "match_index.hpp"

namespace deltaforge::detail {

// Indexes the given runs of the old file (sorted, disjoint) for matches of at least
// `shortest` bytes (8 or more); positions take 64 bits once the indexed bytes reach
// `wide_threshold`.
std::unique_ptr<MatchIndex> build_suffix_index(ByteView old_data, const std::vector<OldRun>& runs, std::size_t shortest,
                                               std::size_t wide_threshold, unsigned threads);

}  // namespace deltaforge::detail
