/*
 * Feeds compressed bytes through a window into libbz2, which writes straight into the caller's
 * buffer. The public reads loop over decompress_some, one libbz2 call per pass, until the count is
 * met or ended_ is set; failures leave as exceptions.
 */
#include "libbz2_reader.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>

#include "common/libbz2_slices.hpp"

namespace bzip2::detail {

namespace {

// Large enough that libbz2 is seldom stopped for more input, small beside its own tables.
constexpr std::uint64_t input_window = std::uint64_t{256} << 10;

}  // namespace

Bzip2Reader::Bzip2Reader(const CompressedStream& compressed) : compressed_(compressed) {
  const int status = BZ2_bzDecompressInit(&stream_, 0, 0);
  if (status == BZ_MEM_ERROR) throw std::bad_alloc();
  if (status != BZ_OK) throw std::runtime_error("libbz2 refused to start decompressing");
}

Bzip2Reader::~Bzip2Reader() { BZ2_bzDecompressEnd(&stream_); }

// One call into libbz2 for at most `count` bytes at `out`: returns how many it gave, and
// marks the stream's end once reached.
std::size_t Bzip2Reader::decompress_some(std::uint8_t* out, std::size_t count) {
  // Refilled only once libbz2 has used up the window: next_in points into input_, so overwriting
  // it sooner would lose unread bytes.
  if (stream_.avail_in == 0 && read_so_far_ < compressed_.length) {
    const auto size = static_cast<std::size_t>(std::min(compressed_.length - read_so_far_, input_window));
    input_.resize(size);
    compressed_.read(read_so_far_, input_);
    read_so_far_ += size;
    stream_.next_in = libbz2_input(input_.data());
    stream_.avail_in = libbz2_slice(input_.size());
  }
  stream_.next_out = reinterpret_cast<char*>(out);
  stream_.avail_out = libbz2_slice(count);
  const unsigned int room = stream_.avail_out;
  const unsigned int input_before = stream_.avail_in;
  const int status = BZ2_bzDecompress(&stream_);
  const std::size_t produced = room - stream_.avail_out;
  if (status == BZ_STREAM_END) {
    ended_ = true;
  } else if (status == BZ_MEM_ERROR) {
    throw std::bad_alloc();
  } else if (status != BZ_OK) {
    throw StreamError(StreamError::Kind::corrupt);
  } else if (produced == 0 && stream_.avail_in == 0 && read_so_far_ == compressed_.length && input_before == 0) {
    // The call began with no input, none was left to hand over, and nothing came out, so another
    // call would get no further. A call that merely uses up the last input does not count, as
    // libbz2 may still hold output.
    throw StreamError(StreamError::Kind::cut_off);
  }
  return produced;
}

void Bzip2Reader::read_exact(std::uint8_t* out, std::size_t count) {
  // A short count here means ended_ was set, since other failures have already thrown.
  if (read_up_to(out, count) < count) throw StreamError(StreamError::Kind::ends_early);
}

std::size_t Bzip2Reader::read_up_to(std::uint8_t* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count && !ended_) done += decompress_some(out + done, count - done);
  return done;
}

// Decodes what is left rather than skipping it, so that libbz2 still checks the remaining CRCs.
void Bzip2Reader::finish() {
  std::array<std::uint8_t, 4096> discard{};
  while (!ended_) decompress_some(discard.data(), discard.size());
}

}  // namespace bzip2::detail
