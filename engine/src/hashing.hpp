#pragma once
// The hashes the create side's indexes and filters share: a multiply that spreads a value
// into its top bits, a polynomial hash that rolls over a window, and a table of bits that
// says where a key cannot have been added.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace deltaforge::detail {

// Multiplying by 2^64 over the golden ratio sends every bit of a value into the product's
// top bits, which are the ones a slot is taken from.
constexpr std::uint64_t mix(std::uint64_t value) { return value * 0x9E3779B97F4A7C15ULL; }

// Two values in one hash, the second scaled first so that swapping them changes it.
constexpr std::uint64_t mix(std::uint64_t first, std::uint64_t second) {
  return mix(first ^ (second * 0xC2B2AE3D27D4EB4FULL));
}

// The slot of a table of 2^bits (1 to 64) that `value` hashes to.
constexpr std::size_t slot_of(std::uint64_t value, unsigned bits) {
  return static_cast<std::size_t>(mix(value) >> (64 - bits));
}

// The bytes of a window as the digits of a number in base 0x100000001B3, modulo 2^64: the
// hash of the window one byte on follows from it in a few operations.
template <std::size_t window>
class RollingHash {
 public:
  static constexpr std::size_t size = window;

  static std::uint64_t of(const std::uint8_t* at) {
    // In four quarters, each worked out on its own and shifted into place by the power it
    // stands at: four chains of multiplications in flight instead of one.
    std::array<std::uint64_t, 4> parts{};
    for (std::size_t i = 0; i < quarter; ++i) {
      for (std::size_t part = 0; part < 4; ++part) parts[part] = parts[part] * multiplier + at[part * quarter + i];
    }
    return ((parts[0] * quarter_power + parts[1]) * quarter_power + parts[2]) * quarter_power + parts[3];
  }

  explicit RollingHash(const std::uint8_t* at) : hash_(of(at)) {}
  std::uint64_t hash() const { return hash_; }
  // Slides from the window starting at `at` to the one starting a byte later.
  void advance(const std::uint8_t* at) { hash_ = (hash_ - at[0] * leading_power) * multiplier + at[window]; }

 private:
  static_assert(window % 4 == 0 && window > 0);
  static constexpr std::uint64_t multiplier = 0x100000001B3ULL;
  static constexpr std::size_t quarter = window / 4;
  static constexpr std::uint64_t power(std::size_t exponent) {
    std::uint64_t result = 1;
    for (std::size_t i = 0; i < exponent; ++i) result *= multiplier;
    return result;
  }
  static constexpr std::uint64_t quarter_power = power(quarter);
  static constexpr std::uint64_t leading_power = power(window - 1);

  std::uint64_t hash_;
};

// 2^bits bits, set by keys whose top bits are well mixed. A key that was added always
// finds its bits set; one that was not mostly does not. A key sets one bit, or two in the
// same word, so that a test reads one cache line.
class BitFilter {
 public:
  struct Mark {
    std::size_t word;
    std::uint64_t bits;
  };

  BitFilter() = default;
  explicit BitFilter(unsigned bits)
      : bits_(bits), words_(std::max<std::size_t>(1, (std::size_t{1} << bits) >> 6), 0) {}

  bool empty() const { return words_.empty(); }

  // The bit the top `bits` of the key choose.
  Mark mark(std::uint64_t key) const {
    const auto bit = static_cast<std::size_t>(key >> (64 - bits_));
    return {bit >> 6, std::uint64_t{1} << (bit & 63)};
  }
  // That bit and the one of the same word that the low six bits of `other` choose.
  Mark mark(std::uint64_t key, std::uint64_t other) const {
    Mark both = mark(key);
    both.bits |= std::uint64_t{1} << (other & 63);
    return both;
  }

  void add(Mark mark) { words_[mark.word] |= mark.bits; }
  // add() for several threads filling the table at once.
  void add_shared(Mark mark) {
    std::atomic_ref<std::uint64_t> word(words_[mark.word]);
    // Repetitive data sets the same bits over and over; reading first keeps the threads
    // from fighting over one cache line.
    if ((word.load(std::memory_order_relaxed) & mark.bits) != mark.bits) {
      word.fetch_or(mark.bits, std::memory_order_relaxed);
    }
  }

  bool may_hold(Mark mark) const { return (words_[mark.word] & mark.bits) == mark.bits; }

  // Starts fetching a mark's word, for a test or an addition a little later.
  void fetch(Mark mark) const { __builtin_prefetch(&words_[mark.word]); }
  void fetch_for_writing(Mark mark) { __builtin_prefetch(&words_[mark.word], 1); }

 private:
  unsigned bits_ = 64;
  std::vector<std::uint64_t> words_;
};

}  // namespace deltaforge::detail
