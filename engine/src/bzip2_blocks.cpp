#include "bzip2_blocks.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "bit_io.hpp"
#include "bzip2_codec.hpp"
#include "parallel.hpp"

namespace deltaforge::detail {
namespace {

constexpr std::uint64_t block_magic = 0x314159265359ULL;
constexpr std::uint64_t end_magic = 0x177245385090ULL;
constexpr std::uint64_t header_bits = 32;  // "BZh9"

// A level-9 block holds 899 981 bytes after bzip2's first run-length step (runs of 4 to 255
// equal bytes become 5 bytes). Pieces stay a little below that so each is one block.
constexpr std::size_t block_capacity = 899'981 - 64;
// Pieces of highly repetitive data also stop at this many input bytes: sorting such a block
// is slow, and smaller blocks keep a reader's look-ahead small.
constexpr std::size_t max_piece = std::size_t{4} << 20;

// How much of `data` fits in one block: the longest prefix whose run-length coded size
// stays within block_capacity.
std::size_t fitting_prefix(ByteView data) {
  std::size_t coded = 0;
  std::size_t i = 0;
  while (i < data.size()) {
    std::size_t run = 1;
    while (i + run < data.size() && run < 255 && data[i + run] == data[i]) ++run;
    const std::size_t cost = run < 4 ? run : 5;
    if (coded + cost > block_capacity) break;
    coded += cost;
    i += run;
  }
  return i;
}

struct Block {
  Bytes stream;  // the piece compressed as a stream of its own
  std::uint64_t end_bit = 0;
  std::uint32_t crc = 0;
};

Block compress_piece(ByteView piece) {
  Block block;
  block.stream = bzip2_compress(piece);
  const ByteView stream = block.stream;
  if (read_bits48(stream, header_bits) != block_magic) throw DeltaError("bzip2 压缩结果无法拼接");
  block.crc = read_bits(stream, header_bits + 48, 32);
  // The stream ends with the end marker, the CRC and up to 7 zero bits of padding.
  const std::uint64_t total_bits = std::uint64_t{stream.size()} * 8;
  for (std::uint64_t padding = 0; padding < 8; ++padding) {
    const std::uint64_t end_bit = total_bits - padding - 80;
    if (read_bits48(stream, end_bit) == end_magic && read_bits(stream, end_bit + 48, 32) == block.crc) {
      block.end_bit = end_bit;
      return block;
    }
  }
  throw DeltaError("bzip2 压缩结果无法拼接");
}

}  // namespace

Bytes bzip2_compress_parallel(const StreamProducer& produce, unsigned threads) {
  BitWriter out;
  for (char c : {'B', 'Z', 'h', '9'}) out.put(static_cast<std::uint8_t>(c), 8);
  std::uint32_t combined_crc = 0;

  const std::size_t batch = std::max(1U, threads) * 2;
  std::vector<Bytes> pieces(batch);
  Bytes carry;  // produced bytes that did not fit the previous piece
  bool finished = false;
  while (!finished || !carry.empty()) {
    std::size_t count = 0;
    for (; count < batch && (!finished || !carry.empty()); ++count) {
      Bytes& piece = pieces[count];
      piece.swap(carry);
      carry.clear();
      while (!finished && piece.size() < max_piece) {
        const std::size_t at = piece.size();
        piece.resize(max_piece);
        const std::size_t got = produce(piece.data() + at, max_piece - at);
        piece.resize(at + got);
        finished = got == 0;
      }
      if (piece.empty()) break;  // bzip2 gives an empty stream no block at all
      const std::size_t fits = fitting_prefix(piece);
      carry.assign(piece.begin() + static_cast<std::ptrdiff_t>(fits), piece.end());
      piece.resize(fits);
    }
    std::vector<Block> blocks(count);
    parallel_for(count, threads, [&](std::size_t i) { blocks[i] = compress_piece(pieces[i]); });
    for (const Block& block : blocks) {
      out.copy(block.stream, header_bits, block.end_bit);
      combined_crc = ((combined_crc << 1) | (combined_crc >> 31)) ^ block.crc;
    }
  }
  out.put48(end_magic);
  out.put(combined_crc, 32);
  return out.finish();
}

Bytes bzip2_compress_parallel(ByteView data, unsigned threads) {
  return bzip2_compress_parallel(
      [&data](std::uint8_t* out, std::size_t capacity) {
        const std::size_t count = std::min(capacity, data.size());
        std::copy_n(data.begin(), count, out);
        data = data.subspan(count);
        return count;
      },
      threads);
}

}  // namespace deltaforge::detail
