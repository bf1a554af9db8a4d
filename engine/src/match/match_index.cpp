#include "match_index.hpp"

#include "gram_index.hpp"
#include "suffix_array.hpp"

namespace deltaforge::detail {

// The sorted suffixes find the longest match exactly, but take about 6 bytes per indexed
// byte (10 with 64-bit positions). They are used while that fits in half of what the two
// files take: the room a create is meant to need beyond holding them. Past that, as when a
// large part of the old file changed, the sampled grams take about a byte per indexed byte;
// their patches come out within a fraction of a percent of the others, either way.
std::unique_ptr<MatchIndex> build_match_index(ByteView old_data, std::size_t new_size, const std::vector<OldRun>& runs,
                                              std::size_t shortest, std::size_t wide_threshold, unsigned threads) {
  std::size_t indexed = 0;
  for (const OldRun& run : runs) indexed += static_cast<std::size_t>(run.length);
  const std::size_t per_byte = indexed >= wide_threshold ? 10 : 6;
  const std::size_t room = (old_data.size() + new_size) / 2;
  if (indexed <= room / per_byte) return build_suffix_index(old_data, runs, shortest, wide_threshold, threads);
  return build_gram_index(old_data, runs, shortest, wide_threshold, threads);
}

}  // namespace deltaforge::detail
