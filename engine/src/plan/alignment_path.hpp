#pragma once
// A second pass over a plan where it moves between a few alignments: near-copies of the same
// text in the old file (a bundle and its copy with locales, two builds of one library) each
// match a different part of the new text, and where one stops matching another often goes
// on. Over each such region of the plan the cheapest way through is found exactly, byte by byte, among
// the alignments the plan already uses there, with literal bytes as one more way.

#include <cstdint>
#include <vector>

#include "deltaforge/delta.hpp"
#include "segment.hpp"

namespace deltaforge::detail {

// What the path costs, in sixteenths of a compressed byte. Each is below 2^20.
struct PathCosts {
  std::int64_t mismatch = 16;  // a byte coded as a nonzero difference
  std::int64_t literal = 4;    // a byte coded as a literal
  std::int64_t triple = 112;  // each new stretch of differences: a control triple
};

// The costs that suit a file whose extended stretches weigh a mismatching byte as
// `mismatch_weight` matching ones (see mismatch_weight_for).
PathCosts path_costs(std::int64_t mismatch_weight);

// `segments` (ordered, non-overlapping, each inside the old file) re-cut where a cheaper path
// through the same alignments exists. The result has the same properties and does not depend
// on the number of threads.
std::vector<Segment> refine_alignments(ByteView old_data, ByteView new_data, const std::vector<Segment>& segments,
                                       const PathCosts& costs, unsigned threads);

}  // namespace deltaforge::detail
