#pragma once
// The matcher's last step: turns the anchors it found (exact matches) into the plan by
// settling each gap between two of them.

#include <cstdint>
#include <vector>

#include "file_pair.hpp"
#include "plan/segment.hpp"
#include "prices.hpp"

namespace deltaforge::detail {

// Whether `next` carries on `last` as one stretch: the same alignment, across a gap whose
// mismatches cost no more as differences than its bytes would as literals with the control
// triple that coding it so saves.
bool carries_on(const FilePair& files, const Prices& prices, const Segment& last, const Segment& next);

// `anchors` (in increasing, non-overlapping order of new position, each inside the old file)
// made a plan with the same properties: each reaches into the gaps beside it as far as that
// pays, where two reaches overlap they meet where the alignments part, and short excursions
// to another alignment are folded into or dropped from the stretches around them.
// A stretch is extended as far as its matching bytes outweigh its mismatching ones, by
// `prices`' mismatch weight.
std::vector<Segment> resolve_gaps(const FilePair& files, const Prices& prices, const std::vector<Segment>& anchors);

}  // namespace deltaforge::detail
