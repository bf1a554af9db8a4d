#pragma once
// Short matches that do not pay once the streams are compressed. Between the strings of a
// translated text file, the structure around them (keys, quotes, indentation) matches the
// old file's in short pieces. Each piece costs a control triple, and the extra stream, where
// the same structure would recur again and again, would carry those bytes for next to
// nothing. Such pieces are given back to the literal bytes around them.

#include <cstdint>
#include <vector>

#include "deltaforge/delta.hpp"
#include "segment.hpp"

namespace deltaforge::detail {

// What a piece of the plan costs, in sixteenths of a compressed byte. A triple's lengths are
// small numbers that repeat; its seek's magnitude bytes are close to random. Literal bytes
// cost what the compressor makes of them in the extra stream: next to nothing where what
// surrounds a byte there has been followed by it every time lately, half a byte where
// nothing around it tells it.
struct PruningCosts {
  std::int64_t triple = 24;           // a control triple's lengths
  std::int64_t seek_byte = 20;        // each byte of its seek's magnitude
  std::int64_t mismatch = 16;         // a byte coded as a nonzero difference
  std::int64_t novel = 8;             // a literal byte that nothing around it foretells
  std::int64_t foretold_firmly = 1;   // one its surroundings have been followed by every time lately
  std::int64_t foretold_loosely = 4;  // one they were followed by last time, or the time before
};

// `segments` (ordered, non-overlapping, each inside the old file) without the short ones
// whose bytes cost less as literals than they do as a triple and their differences. Does not
// depend on the number of threads.
std::vector<Segment> prune_short_matches(ByteView old_data, ByteView new_data, const std::vector<Segment>& segments,
                                         unsigned threads, const PruningCosts& costs = {});

}  // namespace deltaforge::detail
