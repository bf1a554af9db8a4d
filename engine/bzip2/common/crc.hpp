#pragma once
// bzip2's CRCs: each block's, over the bytes it expands to, and the stream's, folded from
// its blocks'.

#include <cstdint>

#include "bzip2/bytes.hpp"

namespace bzip2::detail {

// The CRC of what a block's run-length form expands to, and (in `size`) how many bytes.
// Long runs of one byte cost a few table lookups, not one per byte.
std::uint32_t runs_crc(ByteView runs, std::uint64_t& size);

// A stream's CRC: each block's CRC folded into those before it, starting from 0.
inline std::uint32_t combine_crc(std::uint32_t combined, std::uint32_t block_crc) {
  return ((combined << 1) | (combined >> 31)) ^ block_crc;
}

}  // namespace bzip2::detail
