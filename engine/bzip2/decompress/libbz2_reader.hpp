#pragma once
// The sequential reader: libbz2 reading one stream from its start, on the calling thread.
// It takes whatever bzip2 writes, so the block-parallel reader falls back to it on any doubt.

#include <bzlib.h>

#include <cstdint>

#include "bzip2/decompress.hpp"

namespace bzip2::detail {

// Decompresses one bzip2 stream on demand, on the calling thread, reading its compressed
// bytes a window at a time.
class Bzip2Reader final : public StreamReader {
 public:
  explicit Bzip2Reader(const CompressedStream& compressed);
  Bzip2Reader(const Bzip2Reader&) = delete;
  Bzip2Reader& operator=(const Bzip2Reader&) = delete;
  ~Bzip2Reader() override;

  void read_exact(std::uint8_t* out, std::size_t count) override;
  std::size_t read_up_to(std::uint8_t* out, std::size_t count) override;
  void finish() override;

 private:
  std::size_t decompress_some(std::uint8_t* out, std::size_t count);

  bz_stream stream_{};
  CompressedStream compressed_;
  std::uint64_t read_so_far_ = 0;  // of the compressed bytes, those handed to libbz2
  Bytes input_;                    // the window libbz2 reads from
  bool ended_ = false;
};

}  // namespace bzip2::detail
