#pragma once
// Reading bzip2 streams: a reader that hands out exact byte counts, so that several streams
// can be read side by side.

#include <cstdint>
#include <memory>
#include <span>

#include "bzip2/bytes.hpp"
#include "bzip2/stream_error.hpp"

namespace bzip2 {

// One stream's compressed bytes: `length` bytes of `source` from `offset` on, read a window
// at a time. The source must outlive every reader of the stream.
struct CompressedStream {
  const Source* source = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  // Fills `out` with the stream's bytes from `at` on; any of them past its end read as zero.
  void read(std::uint64_t at, std::span<std::uint8_t> out) const;
};

// Hands out the decompressed bytes of one stream in order.
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  // Fills exactly `count` bytes at `out`, or throws bzip2::StreamError when the stream is
  // corrupt or ends first.
  virtual void read_exact(std::uint8_t* out, std::size_t count) = 0;
  // Fills up to `count` bytes at `out` and returns how many; fewer only where the stream
  // ends. Throws bzip2::StreamError when the stream is corrupt.
  virtual std::size_t read_up_to(std::uint8_t* out, std::size_t count) = 0;
  // Reads what is left of the stream, to its end, and throws bzip2::StreamError if any of
  // it is corrupt. A damaged block usually still yields bytes, and its CRC is only checked once
  // all of them are read: without this, damage in a block that is read only in part would
  // go unnoticed.
  virtual void finish() = 0;
};

// The decoding threads' working memory, shared by readers of streams that are read side by
// side: lent to at most `at_once` blocks being decoded at a time, and kept between them. The
// streams then hold that many decoders' worth of it between them, rather than a few each,
// every one of them faulted in afresh.
class DecoderShelf;
std::shared_ptr<DecoderShelf> make_decoder_shelf(unsigned at_once);
// Says that every reader sharing `shelf` is open: its memory then goes as soon as the last
// block the readers will decode is decoded, rather than with the shelf, so that it is not
// held beside the rest of the output.
void all_readers_open(DecoderShelf& shelf);

// A reader for one stream. Where the stream has several blocks and there are threads to spare, blocks are found by their bit patterns
// and decoded ahead on other threads, a few at a time. Any doubt (a block that does not
// decode alone) falls back to reading the stream from its start with libbz2 on the calling
// thread, so the bytes and errors are the same. Readers given the same `shelf` share their
// decoders' memory; without one, a reader has its own.
std::unique_ptr<StreamReader> open_stream(const CompressedStream& compressed, unsigned threads,
                                          std::shared_ptr<DecoderShelf> shelf = nullptr);
// The same for a stream held in memory, which must outlive the reader.
std::unique_ptr<StreamReader> open_stream(ByteView compressed, unsigned threads,
                                          std::shared_ptr<DecoderShelf> shelf = nullptr);

}  // namespace bzip2
