#pragma once
// What bzip2's format fixes, shared by the block coder, the block decoder and the stream
// splicing around them.

#include <cstddef>
#include <cstdint>

namespace deltaforge::detail::bzip2_format {

// The 48-bit markers that open each block and end the stream.
inline constexpr std::uint64_t block_magic = 0x314159265359ULL;
inline constexpr std::uint64_t end_magic = 0x177245385090ULL;
// The most bytes a level-9 block holds in run-length form, as libbz2 fills it.
inline constexpr std::size_t max_block_runs = 899'981;
// Symbols: runs of the front byte (2), 255 other move-to-front places, end of block.
inline constexpr unsigned max_alphabet = 258;
// Coding tables a block may send, and how many symbols each table choice covers.
inline constexpr unsigned min_tables = 2;
inline constexpr unsigned max_tables = 6;
inline constexpr std::size_t group_size = 50;

}  // namespace deltaforge::detail::bzip2_format
