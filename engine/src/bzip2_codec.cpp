#include "bzip2_codec.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <new>

namespace deltaforge::detail {
namespace {

// bz_stream counts in unsigned int; larger buffers are fed in slices of this size.
constexpr std::size_t max_slice = std::size_t{1} << 30;

unsigned int slice_size(std::size_t size) { return static_cast<unsigned int>(std::min(size, max_slice)); }

char* as_chars(const std::uint8_t* bytes) {
  // libbz2 takes non-const char* for its input but never writes through it.
  return reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes));
}

}  // namespace

Bytes bzip2_compress(ByteView data) {
  bz_stream stream{};
  if (BZ2_bzCompressInit(&stream, 9, 0, 0) != BZ_OK) throw std::bad_alloc();

  // Worst case is about 1% larger than the input plus a little; start near the typical case.
  Bytes out(std::max<std::size_t>(data.size() / 8, 4096));
  std::size_t produced = 0;
  int status = BZ_RUN_OK;
  while (status != BZ_STREAM_END) {
    if (stream.avail_in == 0 && !data.empty()) {
      stream.next_in = as_chars(data.data());
      stream.avail_in = slice_size(data.size());
      data = data.subspan(stream.avail_in);
    }
    if (produced == out.size()) out.resize(out.size() * 2);
    stream.next_out = reinterpret_cast<char*>(out.data() + produced);
    stream.avail_out = slice_size(out.size() - produced);
    const unsigned int room = stream.avail_out;
    status = BZ2_bzCompress(&stream, data.empty() ? BZ_FINISH : BZ_RUN);
    produced += room - stream.avail_out;
    if (status != BZ_RUN_OK && status != BZ_FINISH_OK && status != BZ_STREAM_END) {
      BZ2_bzCompressEnd(&stream);
      throw DeltaError::internal("libbz2 compression failed");
    }
  }
  BZ2_bzCompressEnd(&stream);
  out.resize(produced);
  return out;
}

Bzip2Reader::Bzip2Reader(ByteView compressed, PatchStream stream) : remaining_(compressed), patch_stream_(stream) {
  const int status = BZ2_bzDecompressInit(&stream_, 0, 0);
  if (status == BZ_MEM_ERROR) throw std::bad_alloc();
  if (status != BZ_OK) throw DeltaError::internal("libbz2 refused to start decompressing");
}

Bzip2Reader::~Bzip2Reader() { BZ2_bzDecompressEnd(&stream_); }

void Bzip2Reader::fail(DeltaErrorKind kind) const { throw DeltaError(kind, patch_stream_); }

// One call into libbz2 for at most `count` bytes at `out`: returns how many it gave, and
// marks the stream's end once reached.
std::size_t Bzip2Reader::decompress_some(std::uint8_t* out, std::size_t count) {
  if (stream_.avail_in == 0) {
    stream_.next_in = as_chars(remaining_.data());
    stream_.avail_in = slice_size(remaining_.size());
    remaining_ = remaining_.subspan(stream_.avail_in);
  }
  stream_.next_out = reinterpret_cast<char*>(out);
  stream_.avail_out = slice_size(count);
  const unsigned int room = stream_.avail_out;
  const unsigned int input_before = stream_.avail_in;
  const int status = BZ2_bzDecompress(&stream_);
  const std::size_t produced = room - stream_.avail_out;
  if (status == BZ_STREAM_END) {
    ended_ = true;
  } else if (status == BZ_MEM_ERROR) {
    throw std::bad_alloc();
  } else if (status != BZ_OK) {
    fail(DeltaErrorKind::stream_corrupt);
  } else if (produced == 0 && stream_.avail_in == 0 && remaining_.empty() && input_before == 0) {
    fail(DeltaErrorKind::stream_cut_off);
  }
  return produced;
}

void Bzip2Reader::read_exact(std::uint8_t* out, std::size_t count) {
  if (read_up_to(out, count) < count) fail(DeltaErrorKind::stream_ends_early);
}

std::size_t Bzip2Reader::read_up_to(std::uint8_t* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count && !ended_) done += decompress_some(out + done, count - done);
  return done;
}

void Bzip2Reader::finish() {
  std::array<std::uint8_t, 4096> discard{};
  while (!ended_) decompress_some(discard.data(), discard.size());
}

}  // namespace deltaforge::detail
