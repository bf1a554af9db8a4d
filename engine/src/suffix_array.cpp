#include "suffix_array.hpp"

#include <divsufsort.h>
#include <divsufsort64.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace deltaforge::detail {
namespace {

std::size_t common_prefix(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) {
  std::size_t i = 0;
  // Eight bytes at a time; memcpy keeps the loads free of alignment assumptions.
  while (i + 8 <= limit) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return i + static_cast<std::size_t>(__builtin_ctzll(x ^ y) / 8);
    i += 8;
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

template <typename Index>
class SortedSuffixes final : public SuffixIndex {
 public:
  explicit SortedSuffixes(ByteView old_data) : old_(old_data), positions_(old_data.size()) {
    if (old_.empty()) return;
    int status = 0;
    if constexpr (sizeof(Index) == 4) {
      status = divsufsort(old_.data(), positions_.data(), static_cast<saidx_t>(old_.size()));
    } else {
      status = divsufsort64(old_.data(), positions_.data(), static_cast<saidx64_t>(old_.size()));
    }
    if (status != 0) throw std::bad_alloc();
  }

  MatchCandidate longest_match(ByteView needle, std::size_t limit) const override {
    if (old_.empty() || needle.empty()) return {};
    limit = std::min(limit, needle.size());
    // Binary search for where `needle` would sort; the longest match is next to it.
    std::size_t low = 0;
    std::size_t high = positions_.size();
    while (high - low > 1) {
      const std::size_t middle = low + (high - low) / 2;
      const auto suffix_at = static_cast<std::size_t>(positions_[middle]);
      const std::size_t room = std::min(limit, old_.size() - suffix_at);
      const std::size_t same = common_prefix(old_.data() + suffix_at, needle.data(), room);
      const bool suffix_is_smaller =
          same == room ? room < limit : old_[suffix_at + same] < needle[same];
      if (suffix_is_smaller) {
        low = middle;
      } else {
        high = middle;
      }
    }
    MatchCandidate best;
    for (std::size_t slot : {low, std::min(high, positions_.size() - 1)}) {
      const auto suffix_at = static_cast<std::size_t>(positions_[slot]);
      const std::size_t room = std::min(limit, old_.size() - suffix_at);
      const auto length = static_cast<std::int64_t>(common_prefix(old_.data() + suffix_at, needle.data(), room));
      if (length > best.length) best = {static_cast<std::int64_t>(suffix_at), length};
    }
    return best;
  }

 private:
  ByteView old_;
  std::vector<Index> positions_;
};

}  // namespace

std::unique_ptr<SuffixIndex> build_suffix_index(ByteView old_data, std::size_t wide_threshold) {
  if (old_data.size() >= wide_threshold ||
      old_data.size() > static_cast<std::size_t>(std::numeric_limits<saidx_t>::max())) {
    return std::make_unique<SortedSuffixes<saidx64_t>>(old_data);
  }
  return std::make_unique<SortedSuffixes<saidx_t>>(old_data);
}

}  // namespace deltaforge::detail
