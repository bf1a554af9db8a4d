#pragma once
// A new file often holds one text more than once (copies of one library in an archive), and
// an update changes every copy alike. Planned one at a time, the copies come out with
// different triples wherever several old copies serve as well as each other. Coded from
// the same old positions as the first copy, a later copy repeats its triples exactly, and
// control data that repeats compresses to almost nothing.

#include <vector>

#include "deltaforge/delta.hpp"
#include "segment.hpp"

namespace deltaforge::detail {

// `plan` with each part of the new file that repeats an earlier part planned as that
// earlier part is, where this leaves no more differing bytes and no more
// literal bytes. Where the earlier plan has a segment running on past the point where the
// copies part, the repeat ends where that segment begins. Empty when nothing changed.
// Whether the result is worth it is the caller's to judge.
std::vector<Segment> replay_repeats(ByteView old_data, ByteView new_data, const std::vector<Segment>& plan);

}  // namespace deltaforge::detail
