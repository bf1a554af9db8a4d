#pragma once
// Codes one bzip2 block from bytes already in bzip2's first run-length form.
//
// The block sort comes from a suffix sort (libdivsufsort), which stays fast on the long runs
// of one pattern that a patch's difference stream is made of, where bzip2's own sort crawls.
// The coding tables are chosen by trying each table count a block can use.

#include <cstdint>

#include "common/bit_io.hpp"
#include "common/format.hpp"

#include "deltaforge/delta.hpp"

namespace deltaforge::detail {

// Appends the block holding `runs` (1 to bzip2_format::max_block_runs bytes), whose expanded bytes have
// CRC `crc`, to `out`: from its block marker to its last symbol.
void encode_block(ByteView runs, std::uint32_t crc, BitWriter& out);

}  // namespace deltaforge::detail
