#pragma once
// Chooses how the new file is rebuilt: which stretches are coded as differences against
// aligned bytes of the old file, and (by omission) which bytes are literal.

#include <cstdint>
#include <functional>
#include <vector>

#include "deltaforge/delta.hpp"
#include "match_index.hpp"
#include "plan/segment.hpp"

namespace deltaforge::detail {

struct MatchSettings {
  unsigned threads = 1;
  std::size_t wide_index_threshold = std::size_t{1} << 31;
  // How many matching bytes one mismatching byte outweighs when a stretch is extended.
  std::int64_t mismatch_weight = 1;
  // Where set, gives the mismatch weight in its stead. The first pass and the index behind the
  // second do not need the weight: it is asked for once they are done, and may be worked out
  // meanwhile.
  std::function<std::int64_t()> await_mismatch_weight;
  std::function<void(double)> progress;
};

// The mismatch weight that suits `new_data`, from what its bytes cost as literals: 1 to
// max_mismatch_weight.
inline constexpr std::int64_t max_mismatch_weight = 4;
std::int64_t mismatch_weight_for(ByteView new_data, unsigned threads);

// Segments in increasing, non-overlapping order of new position, each inside the old file.
std::vector<Segment> plan_segments(ByteView old_data, ByteView new_data, const MatchSettings& settings);

}  // namespace deltaforge::detail
