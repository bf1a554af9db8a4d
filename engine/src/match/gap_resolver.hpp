#pragma once
// The matcher's last step: turns the anchors it found (exact matches) into the plan by
// settling each gap between two of them.

#include <cstdint>
#include <vector>

#include "file_pair.hpp"
#include "plan/segment.hpp"

namespace deltaforge::detail {

// Whether `next` carries on `last` as one stretch: the same alignment, across a gap that
// costs few enough mismatches to code as differences, which saves a control triple.
bool carries_on(const FilePair& files, const Segment& last, const Segment& next);

// `anchors` (in increasing, non-overlapping order of new position, each inside the old file)
// made a plan with the same properties: each reaches into the gaps beside it as far as that
// pays, where two reaches overlap they meet where the alignments part, and short excursions
// to another alignment are folded into or dropped from the stretches around them.
// `mismatch_weight`: how many matching bytes one mismatching byte outweighs when a stretch
// is extended (see mismatch_weight_for).
std::vector<Segment> resolve_gaps(const FilePair& files, std::int64_t mismatch_weight,
                                  const std::vector<Segment>& anchors);

}  // namespace deltaforge::detail
