/*
 * Writes a block's fields in the order a reader needs them: the marker, CRC and origin, the byte
 * values in use, the table choices, the code lengths, then the symbols. The codes are derived from
 * the same lengths that are sent, so a reader arrives at the same ones.
 */
#include "block_writer.hpp"

#include <array>

#include "common/format.hpp"
#include "common/huffman.hpp"

namespace bzip2::detail {

using format::max_alphabet;
using format::max_tables;

void write_block(const Symbols& symbols, const Coding& coding, std::uint32_t origin, std::uint32_t crc,
                 BitWriter& out) {
  out.put48(format::block_magic);
  out.put(crc, 32);
  out.put(0, 1);  // not randomised
  out.put(origin, 24);

  // The byte values in use: which of the 16 ranges of 16 hold any, then each such range.
  std::uint32_t ranges = 0;
  for (unsigned range = 0; range < 16; ++range) {
    for (unsigned i = 0; i < 16; ++i) {
      // The top bit stands for the lowest range: byte 0x41 sets bit 11 here and bit 14 in its
      // range's own 16 bits below.
      if (symbols.in_use[range * 16 + i]) ranges |= 1U << (15 - range);
    }
  }
  out.put(ranges, 16);
  for (unsigned range = 0; range < 16; ++range) {
    if ((ranges >> (15 - range) & 1U) == 0) continue;
    std::uint32_t present = 0;
    for (unsigned i = 0; i < 16; ++i) {
      if (symbols.in_use[range * 16 + i]) present |= 1U << (15 - i);
    }
    out.put(present, 16);
  }

  out.put(coding.tables, 3);
  out.put(static_cast<std::uint32_t>(coding.selectors.size()), 15);
  TableOrder order(max_tables);
  for (const std::uint8_t table : coding.selectors) {
    // A group that keeps the table of the group before it costs one bit: place 0 goes out as 0,
    // place 2 as 110.
    const auto place = static_cast<unsigned>(order.encode(table));
    out.put((1U << (place + 1)) - 2, place + 1);  // `place` ones, then a zero
  }

  // Each length as steps from the one before: 10 is up one, 11 down one, 0 ends a symbol.
  std::array<std::array<std::uint32_t, max_alphabet>, max_tables> codes{};
  for (unsigned t = 0; t < coding.tables; ++t) {
    const CodeLengths& lengths = coding.lengths[t];
    unsigned current = lengths[0];
    out.put(current, 5);
    for (unsigned s = 0; s < symbols.alphabet; ++s) {
      // `current` carries over from symbol to symbol: after a length of 5, a 7 goes out as 10 10
      // 0, and a 6 after that as 11 0. The first symbol takes no steps, only its 0.
      for (; current < lengths[s]; ++current) out.put(2, 2);
      for (; current > lengths[s]; --current) out.put(3, 2);
      out.put(0, 1);
    }
    assign_canonical_codes(lengths, symbols.alphabet,
                           [&](unsigned symbol, unsigned, std::uint32_t code) { codes[t][symbol] = code; });
  }

  for (std::size_t group = 0; group < coding.selectors.size(); ++group) {
    const unsigned t = coding.selectors[group];
    for (const Symbol symbol : group_of(symbols.values, group)) out.put(codes[t][symbol], coding.lengths[t][symbol]);
  }
}

}  // namespace bzip2::detail
