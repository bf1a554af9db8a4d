#pragma once
// The encoder's last stage: a block's bits, from its marker to its last symbol.

#include <cstdint>

#include "block_symbols.hpp"
#include "common/bit_io.hpp"
#include "table_choice.hpp"

namespace bzip2::detail {

// Writes the block of `symbols`, coded as `coding` chooses, whose text starts at row `origin`
// of the sorted rotations and whose bytes have CRC `crc`.
void write_block(const Symbols& symbols, const Coding& coding, std::uint32_t origin, std::uint32_t crc,
                 BitWriter& out);

}  // namespace bzip2::detail
