#pragma once
// Decodes one bzip2 block on its own, given where its bits lie in the stream, so that the
// blocks of one stream can be decoded on several threads at once.
//
// A block is decoded only as far as bzip2's first run-length form: at most one block size
// of bytes (900 000 at level 9) however far they expand, since a single block can stand for
// 46 MB of one repeated byte. The expansion happens later, straight into the caller's buffer.

#include <cstdint>
#include <memory>

#include "bzip2/bytes.hpp"

namespace bzip2::detail {

struct DecodedBlock {
  Bytes runs;              // the block's bytes in run-length form
  std::uint64_t size = 0;  // how many bytes they expand to
  std::uint32_t crc = 0;   // the block's CRC, which its bytes match
};

// Reusable working memory of one decoding thread, left uninitialised: a block touches only
// as much of it as it fills.
struct BlockScratch {
  std::unique_ptr<std::uint32_t[]> links;
  std::size_t capacity = 0;
  Bytes compressed;  // the block's own bytes, read from the stream
};

// The most compressed bytes a block of `max_block` bytes takes: every symbol at the longest
// code, and room for its tables and selectors.
inline std::uint64_t max_compressed_block(std::size_t max_block) {
  return std::uint64_t{max_block} * 3 + (std::uint64_t{64} << 10);
}

// Decodes the block at bits [from_bit, to_bit) of `stream`, whose blocks hold at most
// `max_block` bytes. False unless those bits are exactly one well-formed block whose CRC
// matches its bytes; the caller then leaves the stream to a plain sequential reader, which
// reports the fault in its own words (or reads what this decoder does not handle).
bool decode_block(ByteView stream, std::uint64_t from_bit, std::uint64_t to_bit, std::size_t max_block,
                  BlockScratch& scratch, DecodedBlock& out);

}  // namespace bzip2::detail
