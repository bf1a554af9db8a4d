#pragma once
// Short matches that do not pay once the streams are compressed. Between the strings of a
// translated text file, the structure around them (keys, quotes, indentation) matches the
// old file's in short pieces. Each piece costs a control triple, and the extra stream, where
// the same structure would recur again and again, would carry those bytes for next to
// nothing. Such pieces are given back to the literal bytes around them.

#include <cstdint>
#include <vector>

#include "deltaforge/delta.hpp"
#include "prices.hpp"
#include "segment.hpp"

namespace deltaforge::detail {

// `segments` (ordered, non-overlapping, each inside the old file) without the short ones
// whose bytes cost less as literals than they do as a triple and their differences, at
// `prices`: a triple's lengths and its seeks as they are, and each literal byte by how well
// what surrounds it in the extra stream foretells it. Does not depend on the number of
// threads.
std::vector<Segment> prune_short_matches(ByteView old_data, ByteView new_data, const std::vector<Segment>& segments,
                                         unsigned threads, const Prices& prices = {});

}  // namespace deltaforge::detail
