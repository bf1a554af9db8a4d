#include "crc.hpp"

#include <algorithm>
#include <array>

#include "format.hpp"

namespace bzip2::detail {
namespace {

// bzip2's CRC-32 runs most significant bit first. Feeding a byte is linear in the state,
// so feeding n copies of one byte is L^n(state) ^ crc_of_n_copies_from_zero, and both parts
// can come from tables for n = 1, 2, 4, ... 128. Long runs of one byte, the bulk of a
// patch's diff stream, then cost a few lookups instead of one per byte.
struct CrcTables {
  std::array<std::uint32_t, 256> byte{};
  // shift[k][p][v]: L^(2^k) applied to byte v at position p (0 = most significant).
  std::array<std::array<std::array<std::uint32_t, 256>, 4>, 8> shift{};
  // fill[k][c]: the state after 2^k copies of c fed from zero.
  std::array<std::array<std::uint32_t, 256>, 8> fill{};

  CrcTables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t crc = i << 24;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000U) != 0 ? (crc << 1) ^ 0x04C11DB7U : crc << 1;
      byte[i] = crc;
    }
    for (unsigned k = 0; k < 8; ++k) {
      const unsigned times = 1U << k;
      for (unsigned p = 0; p < 4; ++p) {
        for (std::uint32_t v = 0; v < 256; ++v) {
          std::uint32_t state = v << (8 * (3 - p));
          for (unsigned t = 0; t < times; ++t) state = feed(state, 0);
          shift[k][p][v] = state;
        }
      }
      for (std::uint32_t c = 0; c < 256; ++c) {
        std::uint32_t state = 0;
        for (unsigned t = 0; t < times; ++t) state = feed(state, static_cast<std::uint8_t>(c));
        fill[k][c] = state;
      }
    }
  }

  std::uint32_t feed(std::uint32_t state, std::uint8_t value) const {
    return (state << 8) ^ byte[(state >> 24) ^ value];
  }

  // Feeds eight bytes at once: that is state ^ (the first four, most significant first)
  // moved on by eight bytes, and the other four moved on by four, each from the tables.
  std::uint32_t feed_eight(std::uint32_t state, const std::uint8_t* bytes) const {
    const std::uint32_t high = state ^ big_endian_word(bytes);
    const std::uint32_t low = big_endian_word(bytes + 4);
    const auto& by_eight = shift[3];
    const auto& by_four = shift[2];
    return by_eight[0][high >> 24] ^ by_eight[1][(high >> 16) & 0xFF] ^ by_eight[2][(high >> 8) & 0xFF] ^
           by_eight[3][high & 0xFF] ^ by_four[0][low >> 24] ^ by_four[1][(low >> 16) & 0xFF] ^
           by_four[2][(low >> 8) & 0xFF] ^ by_four[3][low & 0xFF];
  }

  static std::uint32_t big_endian_word(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
  }

  std::uint32_t feed_copies(std::uint32_t state, std::uint8_t value, std::size_t count) const {
    if (count < 8) {
      for (; count > 0; --count) state = feed(state, value);
      return state;
    }
    for (unsigned k = 0; k < 8; ++k) {
      if ((count >> k & 1U) == 0) continue;
      const auto& table = shift[k];
      state = table[0][state >> 24] ^ table[1][(state >> 16) & 0xFF] ^ table[2][(state >> 8) & 0xFF] ^
              table[3][state & 0xFF] ^ fill[k][value];
    }
    return state;
  }
};

const CrcTables& crc_tables() {
  static const CrcTables tables;
  return tables;
}

}  // namespace

std::uint32_t runs_crc(ByteView runs, std::uint64_t& size) {
  using format::run_threshold;
  static_assert(run_threshold == 4);
  const CrcTables& crc = crc_tables();
  std::uint32_t state = 0xFFFFFFFFU;
  std::uint64_t total = 0;
  const std::size_t n = runs.size();
  std::size_t at = 0;
  while (at < n) {
    // Up to the next run_threshold equal bytes, and those, every byte stands for itself; the
    // byte after them, if any, is a count. Reading starts afresh after the count.
    std::size_t run = at;
    while (run + run_threshold <= n &&
           !(runs[run] == runs[run + 1] && runs[run] == runs[run + 2] && runs[run] == runs[run + 3])) {
      ++run;
    }
    const bool counted = run + run_threshold < n;
    const std::size_t end = std::min(n, run + run_threshold);
    total += end - at;
    for (; at + 8 <= end; at += 8) state = crc.feed_eight(state, runs.data() + at);
    for (; at < end; ++at) state = crc.feed(state, runs[at]);
    if (counted) {
      state = crc.feed_copies(state, runs[run], runs[at]);
      total += runs[at];
      ++at;
    }
  }
  size = total;
  return ~state;
}

}  // namespace bzip2::detail
