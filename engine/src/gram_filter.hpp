#pragma once
// One bit per hash of every 8-byte window of a buffer: a window whose bit is clear occurs
// nowhere in it, so a search for a match of 8 bytes or more starting there can be skipped.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "deltaforge/delta.hpp"
#include "parallel.hpp"

namespace deltaforge::detail {

class GramFilter {
 public:
  static constexpr std::size_t gram_size = 8;

  GramFilter(ByteView data, unsigned threads) {
    if (data.size() < gram_size) return;
    unsigned bits = 16;
    while (bits < 36 && (std::uint64_t{1} << bits) < data.size() * 4) ++bits;
    shift_ = 64 - bits;
    words_.assign((std::size_t{1} << bits) / 64, 0);
    const std::size_t windows = data.size() - gram_size + 1;
    const std::size_t chunk = std::size_t{1} << 22;
    parallel_for((windows + chunk - 1) / chunk, threads, [&](std::size_t c) {
      const std::size_t end = std::min(windows, (c + 1) * chunk);
      for (std::size_t i = c * chunk; i < end; ++i) {
        const std::uint64_t h = hash(data.data() + i);
        const std::uint64_t bit = std::uint64_t{1} << (h & 63);
        std::atomic_ref<std::uint64_t> word(words_[h >> 6]);
        // Repetitive data sets the same bits over and over; reading first keeps the
        // threads from fighting over one cache line.
        if ((word.load(std::memory_order_relaxed) & bit) == 0) word.fetch_or(bit, std::memory_order_relaxed);
      }
    });
  }

  bool may_match(const std::uint8_t* window) const {
    if (words_.empty()) return false;
    const std::uint64_t h = hash(window);
    return ((words_[h >> 6] >> (h & 63)) & 1) != 0;
  }

 private:
  std::uint64_t hash(const std::uint8_t* window) const {
    std::uint64_t value = 0;
    std::memcpy(&value, window, gram_size);
    return (value * 0x9E3779B97F4A7C15ULL) >> shift_;
  }

  unsigned shift_ = 0;
  std::vector<std::uint64_t> words_;
};

}  // namespace deltaforge::detail
