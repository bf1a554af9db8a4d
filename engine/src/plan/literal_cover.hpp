#pragma once
// A second look at a plan that leaves only a few literal bytes, as a small update does.
// Pieces of those bytes often exist somewhere in the old file, in old bytes that other
// segments already use (code that moved, or that appears twice), where the match index,
// built over unused old bytes only, cannot see them. One pass over the old file finds them.

#include <vector>

#include "deltaforge/delta.hpp"
#include "prices.hpp"
#include "segment.hpp"

namespace deltaforge::detail {

// `plan` with exact matches for the bytes it leaves literal, in order of new position: a
// match found elsewhere that runs right through a literal range is laid over the plan
// (cutting back what it overlaps); otherwise pieces of at least `min_cover` bytes are added.
// Empty when the plan leaves more than `max_literal` literal bytes or nothing was found.
// Whether the result is worth the triples it adds is the caller's to judge; it does not
// depend on the number of threads.
std::vector<Segment> cover_literals(ByteView old_data, ByteView new_data, const std::vector<Segment>& plan,
                                    const Prices& prices, unsigned threads);

inline constexpr std::int64_t max_literal = std::int64_t{64} << 10;
inline constexpr std::int64_t min_cover = 12;

}  // namespace deltaforge::detail
