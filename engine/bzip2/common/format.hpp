#pragma once
// What bzip2's format fixes, for the writing and the reading side alike: every fact here is
// one the other side relies on, so each is written once.

#include <cstddef>
#include <cstdint>

#include "bit_io.hpp"
#include "bzip2/bytes.hpp"

namespace bzip2::detail::format {

// A stream opens with "BZh" and its block size as one digit, in units of 100 000 bytes. We
// write level 9, the largest blocks, as every BSDIFF40 writer does.
inline constexpr std::uint64_t header_bits = 32;
inline constexpr std::size_t block_size_unit = 100'000;
inline constexpr char written_level = '9';
// The 48-bit markers that open each block and end the stream. The end marker is followed by
// the stream's CRC, 32 bits, then zero bits to the byte's end.
inline constexpr std::uint64_t block_magic = 0x314159265359ULL;
inline constexpr std::uint64_t end_magic = 0x177245385090ULL;
inline constexpr unsigned marker_bits = 48;
// The most bytes a level-9 block holds in run-length form, as libbz2 fills it.
inline constexpr std::size_t max_block_runs = 899'981;
// The first run-length form: after `run_threshold` equal bytes comes a count (0 to
// max_run - run_threshold) of further copies, so a run of up to `max_run` costs 5 bytes.
inline constexpr unsigned run_threshold = 4;
inline constexpr unsigned max_run = 255;
// Symbols: runs of the front byte (RUNA and RUNB, the digits 1 and 2 of a count in bijective
// base 2, lowest first), 255 other move-to-front places, end of block.
inline constexpr std::uint16_t run_a = 0;
inline constexpr std::uint16_t run_b = 1;
inline constexpr unsigned max_alphabet = 258;
// Coding tables a block may send, how many symbols each table choice covers, and the most
// table choices a reader takes (900 000 / 50, and a little slack).
inline constexpr unsigned min_tables = 2;
inline constexpr unsigned max_tables = 6;
inline constexpr std::size_t group_size = 50;
inline constexpr std::uint32_t max_selectors = 18'002;
// The longest Huffman code a reader takes. A writer may keep to less (ours does).
inline constexpr unsigned max_code_length = 20;

// The block size a stream's header declares, or 0 when it opens with no bzip2 header.
inline std::size_t declared_block_size(ByteView stream) {
  if (stream.size() < header_bits / 8 || stream[0] != 'B' || stream[1] != 'Z' || stream[2] != 'h' ||
      stream[3] < '1' || stream[3] > '9') {
    return 0;
  }
  return block_size_unit * static_cast<std::size_t>(stream[3] - '0');
}

inline void write_header(BitWriter& out) {
  for (const char c : {'B', 'Z', 'h', written_level}) out.put(static_cast<std::uint8_t>(c), 8);
}

// The end marker and `combined_crc`, the blocks' CRCs folded together (see crc.hpp).
inline void write_end(BitWriter& out, std::uint32_t combined_crc) {
  out.put48(end_magic);
  out.put(combined_crc, 32);
}

}  // namespace bzip2::detail::format
