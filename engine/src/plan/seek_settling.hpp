#pragma once
// Where the old file holds the same text more than once (two builds of one library, the same
// rules in many files), the new text that follows an insertion matches every copy
// alike, and the matcher takes whichever it finds first. A seek to an arbitrary copy is a
// number close to random and costs a few compressed bytes; a seek of zero (the old text goes
// on where it left off, the literal bytes were inserted) or of the literal's length (they
// replaced as many old bytes) costs next to nothing, and a small one little.

#include <vector>

#include "deltaforge/delta.hpp"
#include "segment.hpp"

namespace deltaforge::detail {

// `plan` with each segment moved, where that codes its bytes with no more mismatches (over
// its first bytes and over all of them), to the old bytes right after those of the segment
// before it; or else to where the segment before would have gone on past the literal bytes
// between them; or else to the nearest place a few hundred bytes either way of the first,
// if nearer than its own.
// Segments that then continue the one before are joined to it. Empty when nothing moved. The
// result does not depend on the number of threads.
std::vector<Segment> settle_seeks(ByteView old_data, ByteView new_data, const std::vector<Segment>& plan,
                                  unsigned threads);

}  // namespace deltaforge::detail
