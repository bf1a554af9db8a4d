#pragma once
// A second pass over a plan where it moves between a few alignments: near-copies of the same
// text in the old file (a bundle and its copy with locales, two builds of one library) each
// match a different part of the new text, and where one stops matching another often goes
// on. Over each such region of the plan the cheapest way through is found exactly, byte by byte, among
// the alignments the plan already uses there, with literal bytes as one more way.

#include <cstdint>
#include <vector>

#include "deltaforge/delta.hpp"
#include "prices.hpp"
#include "segment.hpp"

namespace deltaforge::detail {

// `segments` (ordered, non-overlapping, each inside the old file) re-cut where a path
// through the same alignments exists that is cheaper at `prices` (a mismatch, a literal, and
// a triple for each stretch the path begins). The result has the same properties and does
// not depend on the number of threads.
std::vector<Segment> refine_alignments(ByteView old_data, ByteView new_data, const std::vector<Segment>& segments,
                                       const Prices& prices, unsigned threads);

}  // namespace deltaforge::detail
