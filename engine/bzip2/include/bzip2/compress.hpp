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
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bzip2/bytes.hpp"

namespace bzip2 {

// Writes the next bytes of a stream into `out` (at most `capacity`) and returns how many;
// 0 means the stream is complete.
using StreamProducer = std::function<std::size_t(std::uint8_t* out, std::size_t capacity)>;

// Hands out the bytes of `data`, which must outlive it.
StreamProducer producer_of(ByteView data);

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

// Where a block of a stream came from and where it lies. A piece depends on nothing but the
// stream's bytes up to its end, the run it leaves open for the next piece, and the byte
// after them (which closed that run, or found the piece full): a stream that begins with the
// same bytes as far as that has the same blocks up to there.
struct BlockOrigin {
  std::uint64_t bytes_cut = 0;  // the stream's bytes in this piece and those before it
  std::uint64_t run_left = 0;   // bytes after those in the run left open
  std::uint8_t run_byte = 0;
  bool cut_at_max_piece = false;  // whether this piece or one before ended at the limit
  std::uint64_t end_bit = 0;      // where the block ends in the compressed stream
  std::uint32_t crc = 0;

  bool operator==(const BlockOrigin&) const = default;
};

struct WrittenStream {
  Bytes bytes;
  std::vector<BlockOrigin> blocks;
  std::size_t max_piece = default_max_piece;
  bool cut_at_max_piece = false;  // whether the limit ended any piece
};

// One of the streams StreamWriters writes. Where its first `same_bytes` bytes are those of
// the stream numbered `after`, given to the same writers before with the same max_piece, it
// waits for that one to be written, and takes the blocks those bytes make instead of coding
// them again; where they are too few to make one, it does not wait.
struct StreamRequest {
  StreamProducer produce;
  std::size_t max_piece = default_max_piece;
  std::optional<std::size_t> after{};
  std::uint64_t same_bytes = 0;
};

// Streams written on one set of threads, each as compress_parallel writes it, given
// one after another, also while the threads work on those given before. Each thread cuts its
// next piece from the first stream it may (no other thread cutting it, none it waits for
// unwritten), so that the threads are shared out by the pieces the streams have left, not a
// fixed number to each: the streams wanted first are best given first. `threads` counts the
// calling thread, which works with the others, on the streams given up to one it waits for,
// while it waits. Used from one thread.
class StreamWriters {
 public:
  explicit StreamWriters(unsigned threads);
  StreamWriters(const StreamWriters&) = delete;
  StreamWriters& operator=(const StreamWriters&) = delete;
  // The threads stop after the blocks they are coding.
  ~StreamWriters();

  // The stream's number: 0 for the first given, and so on. Its producer is used up.
  std::size_t add(StreamRequest request);
  // The stream, once written; it stays until it is taken or dropped, or the writers go.
  // Rethrows the first failure of a thread.
  const WrittenStream& written(std::size_t stream);
  // The stream, once written, handed over: none that waits for it to take its blocks may be
  // given or left.
  WrittenStream take(std::size_t stream);
  // The stream is not wanted: no more of it is cut, and a written one's memory goes where no
  // stream is still to take its blocks. A stream that waits for it unwritten goes on without
  // it.
  void drop(std::size_t stream);
  // Every stream given, in that order, once all are written (empty where dropped). Once.
  std::vector<WrittenStream> finish();

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
  unsigned threads_;
  bool started_ = false;  // the threads start with the first stream
  std::vector<std::jthread> workers_;  // last: joined before what they share goes
};

// The streams of `requests`, on `threads` threads (StreamWriters).
std::vector<WrittenStream> compress_together(std::vector<StreamRequest> requests, unsigned threads);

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
