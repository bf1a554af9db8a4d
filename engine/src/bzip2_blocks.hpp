#pragma once
// bzip2 on several cores. A bzip2 stream is a header, independent blocks, an end marker and
// a CRC combined over the blocks; blocks are not byte-aligned. Compression cuts the input
// into pieces that each fill exactly one block, codes the blocks at the same time (see
// bzip2_block_encoder.hpp), and joins them bit by bit into one stream. The result is a
// single valid stream that any bzip2 reader accepts, and it depends only on the input.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "bzip2_codec.hpp"

#include "deltaforge/delta.hpp"

namespace deltaforge::detail {

// Writes the next bytes of a stream into `out` (at most `capacity`) and returns how many;
// 0 means the stream is complete.
using StreamProducer = std::function<std::size_t(std::uint8_t* out, std::size_t capacity)>;

// Pieces also stop at `max_piece` input bytes. Smaller blocks follow changing statistics
// (code, then data) more closely; larger ones pay their coding tables less often. With
// `cut_at_max_piece`, tells whether that limit ended any piece, that is whether a larger
// one would have given other blocks.
inline constexpr std::size_t default_max_piece = std::size_t{8} << 20;
inline constexpr std::size_t no_max_piece = std::numeric_limits<std::size_t>::max();

Bytes bzip2_compress_parallel(const StreamProducer& produce, unsigned threads,
                              std::size_t max_piece = default_max_piece, bool* cut_at_max_piece = nullptr);

Bytes bzip2_compress_parallel(ByteView data, unsigned threads, std::size_t max_piece = default_max_piece,
                              bool* cut_at_max_piece = nullptr);

// A reader for one stream. Where the stream has several blocks and there are threads to
// spare, blocks are found by their bit patterns and decoded ahead on other threads, a few
// at a time. Any doubt (a block that does not decode alone) falls back to reading the
// stream from its start on the calling thread, so the bytes and errors are the same.
std::unique_ptr<StreamReader> open_bzip2_stream(ByteView compressed, PatchStream stream, unsigned threads);

}  // namespace deltaforge::detail
