#pragma once
// bzip2 streams: whole-buffer compression, and a reader that hands out exact byte counts.

#include <bzlib.h>

#include <cstdint>
#include <string>

#include "deltaforge/delta.hpp"

namespace deltaforge::detail {

// One complete bzip2 stream of `data` at block size level 9, the format's convention, as
// libbz2 writes it: a yardstick for how well bytes compress. Patches are written with
// bzip2_compress_parallel.
Bytes bzip2_compress(ByteView data);

// Hands out the decompressed bytes of one stream in order.
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  // Fills exactly `count` bytes at `out`, or throws DeltaError when the stream is corrupt
  // or ends first.
  virtual void read_exact(std::uint8_t* out, std::size_t count) = 0;
  // Fills up to `count` bytes at `out` and returns how many; fewer only where the stream
  // ends. Throws DeltaError when the stream is corrupt.
  virtual std::size_t read_up_to(std::uint8_t* out, std::size_t count) = 0;
  // Reads what is left of the stream, to its end, and throws DeltaError if any of it is
  // corrupt. A damaged block usually still yields bytes, and its CRC is only checked once
  // all of them are read: without this, damage in a block that is read only in part would
  // go unnoticed.
  virtual void finish() = 0;
};

// Decompresses one bzip2 stream held in memory, on demand, on the calling thread.
class Bzip2Reader final : public StreamReader {
 public:
  // `stream` is the one errors name.
  Bzip2Reader(ByteView compressed, PatchStream stream);
  Bzip2Reader(const Bzip2Reader&) = delete;
  Bzip2Reader& operator=(const Bzip2Reader&) = delete;
  ~Bzip2Reader() override;

  void read_exact(std::uint8_t* out, std::size_t count) override;
  std::size_t read_up_to(std::uint8_t* out, std::size_t count) override;
  void finish() override;

 private:
  std::size_t decompress_some(std::uint8_t* out, std::size_t count);
  [[noreturn]] void fail(DeltaErrorKind kind) const;

  bz_stream stream_{};
  ByteView remaining_;
  PatchStream patch_stream_;
  bool ended_ = false;
};

}  // namespace deltaforge::detail
