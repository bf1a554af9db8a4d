#pragma once
// Bits set by hashes of every window of a buffer: a window whose bits are not all set occurs
// nowhere in it, so a search for a match at least as long as the window starting there can
// be skipped.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "deltaforge/delta.hpp"
#include "parallel.hpp"

namespace deltaforge::detail {

// Windows are of 16 bytes where no match shorter is sought, else of 8. An 8-byte window sets
// one bit; a 16-byte window sets that of its first 8 bytes and one of all 16, in the same
// word. Text has far more distinct windows of 16 bytes than of 8, so the table fills faster,
// but a search whose first 8 bytes occur and whose 16 do not now mostly fails here, not
// after a binary search among the suffixes (half as many searches on a translated text,
// and on a large archive).
class GramFilter {
 public:
  static constexpr std::size_t short_window = 8;
  static constexpr std::size_t long_window = 16;

  GramFilter(ByteView data, std::size_t shortest, unsigned threads)
      : window_(shortest >= long_window ? long_window : short_window) {
    if (data.size() < window_) return;
    unsigned bits = 16;
    while (bits < 36 && (std::uint64_t{1} << bits) < data.size() * 4) ++bits;
    shift_ = 64 - bits;
    words_.assign((std::size_t{1} << bits) / 64, 0);
    const std::size_t windows = data.size() - window_ + 1;
    const std::size_t chunk = std::size_t{1} << 22;
    const std::size_t chunks = (windows + chunk - 1) / chunk;
    // One thread sets its bits plainly; several share the table, word by word.
    const bool shared = std::min<std::size_t>(threads, chunks) > 1;
    parallel_for(chunks, threads, [&](std::size_t c) {
      const std::size_t end = std::min(windows, (c + 1) * chunk);
      for (std::size_t i = c * chunk; i < end; ++i) {
        // The table is larger than the caches: each window's word is fetched ahead.
        if (i + fetch_ahead < end) __builtin_prefetch(&words_[place_of(data.data() + i + fetch_ahead).word], 1);
        const Place place = place_of(data.data() + i);
        if (!shared) {
          words_[place.word] |= place.bits;
          continue;
        }
        std::atomic_ref<std::uint64_t> word(words_[place.word]);
        // Repetitive data sets the same bits over and over; reading first keeps the
        // threads from fighting over one cache line.
        if ((word.load(std::memory_order_relaxed) & place.bits) != place.bits) {
          word.fetch_or(place.bits, std::memory_order_relaxed);
        }
      }
    });
  }

  // Starts fetching the word that may_match(window) reads, for a search a little later.
  void fetch(const std::uint8_t* window) const {
    if (!words_.empty()) __builtin_prefetch(&words_[word_of(window)]);
  }

  bool may_match(const std::uint8_t* window) const {
    if (words_.empty()) return false;
    const Place place = place_of(window);
    return (words_[place.word] & place.bits) == place.bits;
  }

 private:
  // A window's bits, in the word its first 8 bytes choose: the many 16-byte windows that
  // share those in repetitive data then touch one cache line, not one each.
  struct Place {
    std::size_t word;
    std::uint64_t bits;
  };

  static std::uint64_t head_of(const std::uint8_t* window) {
    std::uint64_t head = 0;
    std::memcpy(&head, window, short_window);
    return head;
  }
  std::uint64_t hash_of_head(std::uint64_t head) const { return (head * 0x9E3779B97F4A7C15ULL) >> shift_; }
  std::size_t word_of(const std::uint8_t* window) const {
    return static_cast<std::size_t>(hash_of_head(head_of(window)) >> 6);
  }

  Place place_of(const std::uint8_t* window) const {
    const std::uint64_t head = head_of(window);
    const std::uint64_t hash = hash_of_head(head);
    const auto word = static_cast<std::size_t>(hash >> 6);
    const std::uint64_t head_bit = std::uint64_t{1} << (hash & 63);
    if (window_ == short_window) return {word, head_bit};
    std::uint64_t tail = 0;
    std::memcpy(&tail, window + short_window, short_window);
    const std::uint64_t whole = (head ^ (tail * 0xC2B2AE3D27D4EB4FULL)) * 0x9E3779B97F4A7C15ULL;
    return {word, head_bit | (std::uint64_t{1} << (whole >> 58))};
  }

  static constexpr std::size_t fetch_ahead = 16;

  std::size_t window_;
  unsigned shift_ = 0;
  std::vector<std::uint64_t> words_;
};

}  // namespace deltaforge::detail
