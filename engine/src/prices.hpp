#pragma once
// What the pieces of a patch cost once its streams are compressed: the one price list that
// every step weighing one way of coding the new file against another takes its costs from.
//
// A byte of the new file is coded one of two ways. As a difference against an aligned old
// byte, it is a zero where the two agree, next to free among zeros, and a nonzero byte where
// they do not, which costs about a compressed byte. As a literal, it costs what the
// compressor makes of this new file's bytes. A control triple costs its two lengths, small
// numbers that repeat, and its seek, whose magnitude's bytes are close to random.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace deltaforge::detail {

// Prices in sixteenths of a compressed byte, each below 2^20 so that a region's sums of them
// fit in 32 bits.
struct Prices {
  // The diff stream: a byte coded against a different old byte.
  std::int64_t mismatch = 16;
  // The extra stream: a literal byte of this new file, on average (see prices_for).
  std::int64_t literal = 8;
  // A literal byte by what surrounds it in the extra stream: nothing there foretells it; its
  // surroundings have been followed by it every time lately; they were followed by it last
  // time, or the time before.
  std::int64_t novel = 8;
  std::int64_t foretold_firmly = 1;
  std::int64_t foretold_loosely = 4;
  // The control stream: a triple whose seek is not known yet (it depends on the triple
  // before), with a typical seek; a triple's two lengths alone; each byte of a seek's
  // magnitude, the zero bytes above it being nearly free.
  std::int64_t triple = 112;
  std::int64_t triple_lengths = 24;
  std::int64_t seek_byte = 20;

  // How many matching bytes one mismatching byte outweighs when a stretch is extended over
  // bytes that would otherwise be literal: each matching byte saves a literal, each
  // mismatching one costs a mismatch in its stead.
  std::int64_t mismatch_weight() const { return (mismatch - literal) / literal; }

  // What a seek of `distance` costs.
  std::int64_t seek(std::int64_t distance) const {
    std::uint64_t magnitude = distance < 0 ? 0 - static_cast<std::uint64_t>(distance) : static_cast<std::uint64_t>(distance);
    std::int64_t bytes = 0;
    for (; magnitude != 0; magnitude >>= 8) ++bytes;
    return bytes * seek_byte;
  }
};

// The mismatch weights a new file may have: from literal bytes as dear as a mismatch's half
// to those that compress five to one or better.
inline constexpr std::int64_t min_mismatch_weight = 1;
inline constexpr std::int64_t max_mismatch_weight = 4;

// The prices whose mismatch weight is `mismatch_weight` (clamped to the range above).
constexpr Prices prices_with_weight(std::int64_t mismatch_weight) {
  Prices prices;
  const std::int64_t weight = std::clamp(mismatch_weight, min_mismatch_weight, max_mismatch_weight);
  prices.literal = prices.mismatch / (weight + 1);
  return prices;
}

// The prices for a new file whose samples compress from `raw` to `compressed` bytes: a
// literal costs a mismatch's `compressed / raw`, and so a mismatch outweighs
// raw / compressed - 1 matching bytes. Samples that do not compress (they grow a little)
// have literals as dear as they come.
constexpr Prices prices_for(std::size_t raw, std::size_t compressed) {
  if (compressed == 0 || compressed >= raw) return prices_with_weight(min_mismatch_weight);
  return prices_with_weight(static_cast<std::int64_t>((raw - compressed) / compressed));
}

// What a stretch of a plan leaves to code: bytes coded against a different old byte,
// literal bytes, and triples begun.
struct Tally {
  std::int64_t mismatches = 0;
  std::int64_t literals = 0;
  std::int64_t triples = 0;

  // Whether coding this costs no more than `other` at any prices: no more of anything.
  bool no_dearer_than(const Tally& other) const {
    return mismatches <= other.mismatches && literals <= other.literals && triples <= other.triples;
  }
};

// What `tally` costs at `prices`, its triples at the price of one whose seek is not known.
constexpr std::int64_t price_of(const Tally& tally, const Prices& prices) {
  return tally.mismatches * prices.mismatch + tally.literals * prices.literal + tally.triples * prices.triple;
}

}  // namespace deltaforge::detail
