#pragma once
// Codes one bzip2 block from bytes already in bzip2's first run-length form, in stages, each
// in its own file: the block sort (block_sort), the sorted bytes as symbols (block_symbols),
// the coding tables and their code lengths (table_choice, huffman_lengths), and the block's
// bits (block_writer).

#include <cstdint>

#include "block_sort.hpp"
#include "bzip2/bytes.hpp"
#include "common/bit_io.hpp"
#include "common/format.hpp"

namespace bzip2::detail {

// Appends the block holding `runs` (1 to format::max_block_runs bytes), whose expanded
// bytes have CRC `crc`, to `out`: from its block marker to its last symbol.
void encode_block(ByteView runs, std::uint32_t crc, BitWriter& out);

// The same, sorting in `scratch`, which one block after another may share (one at a time).
void encode_block(ByteView runs, std::uint32_t crc, BitWriter& out, SortScratch& scratch);

}  // namespace bzip2::detail
