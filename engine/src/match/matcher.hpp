#pragma once
// Chooses how the new file is rebuilt: which stretches are coded as differences against
// aligned bytes of the old file, and (by omission) which bytes are literal.

#include <cstdint>
#include <functional>
#include <vector>

#include "deltaforge/delta.hpp"
#include "match_index.hpp"
#include "plan/segment.hpp"
#include "prices.hpp"

namespace deltaforge::detail {

struct MatchSettings {
  unsigned threads = 1;
  std::size_t wide_index_threshold = std::size_t{1} << 31;
  // What coding the new file costs (see prices_for_new_file).
  Prices prices;
  // Where set, gives the prices in its stead. The first pass and the index behind the second
  // do not need them: they are asked for once those are done, and may be worked out meanwhile.
  std::function<Prices()> await_prices;
  std::function<void(double)> progress;
};

// The prices that suit `new_data`, from what samples of it compress to.
Prices prices_for_new_file(ByteView new_data, unsigned threads);

// Segments in increasing, non-overlapping order of new position, each inside the old file.
std::vector<Segment> plan_segments(ByteView old_data, ByteView new_data, const MatchSettings& settings);

}  // namespace deltaforge::detail
