#pragma once
// Writing bzip2 streams.
//
// A bzip2 stream is a header, independent blocks, an end marker and a CRC combined over the
// blocks; blocks are not byte-aligned. compress_parallel cuts the input into pieces
// that each fill exactly one block, codes the blocks at the same time with our own block
// encoder, and joins them bit by bit into one stream. The result is a single valid stream
// that any bzip2 reader accepts, and it depends only on the input, never on the threads.

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "bzip2/bytes.hpp"

namespace bzip2 {

// Writes the next bytes of a stream into `out` (at most `capacity`) and returns how many;
// 0 means the stream is complete.
using StreamProducer = std::function<std::size_t(std::uint8_t* out, std::size_t capacity)>;

// Pieces also stop at `max_piece` input bytes. Smaller blocks follow changing statistics
// (code, then data) more closely; larger ones pay their coding tables less often. With
// `cut_at_max_piece`, tells whether that limit ended any piece, that is whether a larger
// one would have given other blocks.
inline constexpr std::size_t default_max_piece = std::size_t{8} << 20;
inline constexpr std::size_t no_max_piece = std::numeric_limits<std::size_t>::max();

Bytes compress_parallel(const StreamProducer& produce, unsigned threads, std::size_t max_piece = default_max_piece,
                        bool* cut_at_max_piece = nullptr);

Bytes compress_parallel(ByteView data, unsigned threads, std::size_t max_piece = default_max_piece,
                        bool* cut_at_max_piece = nullptr);

// The memory libbz2's compressor asks for, kept once it is given back for the next
// compression that asks for the same: one thread compressing sample after sample then reuses
// pages that are already in place instead of having fresh ones faulted in each time. One per
// thread; it frees what it keeps when it goes.
class Libbz2Scratch {
 public:
  Libbz2Scratch() = default;
  Libbz2Scratch(const Libbz2Scratch&) = delete;
  Libbz2Scratch& operator=(const Libbz2Scratch&) = delete;
  ~Libbz2Scratch();

  void* take(std::size_t size);
  void give_back(const void* start);

 private:
  struct Block {
    void* start;
    std::size_t size;
    bool in_use;
  };
  std::vector<Block> blocks_;
};

// One complete bzip2 stream of `data` at block size level 9, the format's convention, as
// libbz2 writes it: a yardstick for how well bytes compress. Streams to keep are written
// with compress_parallel.
Bytes compress(ByteView data, Libbz2Scratch* scratch = nullptr);

}  // namespace bzip2
