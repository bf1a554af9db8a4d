// A bzip2 stream read two ways: by libbz2 alone, start to end on one thread, and by the
// coder's reader, which decodes the blocks of a multi-block stream on other threads with its
// own decoder. The coder's reader must hand out the bytes libbz2 does, and fail where libbz2
// fails.
//
// Input layout: the stream itself. The seeds are valid streams of several small blocks.

#include <bzlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "bzip2/decompress.hpp"

namespace {

// Beyond this the input is a decompression bomb, not a test of the block decoder.
constexpr std::size_t output_limit = std::size_t{32} << 20;

struct Reference {
  bzip2::Bytes bytes;
  bool complete = false;
};

Reference read_with_libbz2(bzip2::ByteView stream) {
  Reference result;
  bz_stream state{};
  if (BZ2_bzDecompressInit(&state, 0, 0) != BZ_OK) std::abort();
  state.next_in = const_cast<char*>(reinterpret_cast<const char*>(stream.data()));
  state.avail_in = static_cast<unsigned int>(stream.size());
  int status = BZ_OK;
  std::uint8_t chunk[1 << 16];
  while (status == BZ_OK && result.bytes.size() < output_limit) {
    state.next_out = reinterpret_cast<char*>(chunk);
    state.avail_out = sizeof chunk;
    status = BZ2_bzDecompress(&state);
    result.bytes.insert(result.bytes.end(), chunk, chunk + (sizeof chunk - state.avail_out));
    if (status == BZ_OK && state.avail_in == 0 && state.avail_out > 0) break;  // cut short
  }
  result.complete = status == BZ_STREAM_END;
  BZ2_bzDecompressEnd(&state);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bzip2;
  const ByteView stream(data, size);
  const Reference reference = read_with_libbz2(stream);
  if (reference.bytes.size() >= output_limit) return 0;

  // Everything libbz2 produced, in reads of odd sizes that cross block edges: the same bytes,
  // or a StreamError where libbz2 found a fault.
  auto reader = open_stream(stream, 3);
  Bytes got(reference.bytes.size());
  try {
    for (std::size_t at = 0; at < got.size();) {
      const std::size_t step = std::min<std::size_t>(got.size() - at, 1 + (at * 7919 % 65'521));
      reader->read_exact(got.data() + at, step);
      at += step;
    }
  } catch (const StreamError&) {
    if (reference.complete) std::abort();  // refused a stream libbz2 reads
    return 0;
  }
  if (got != reference.bytes) std::abort();

  // Past that, a complete stream has nothing more. For a faulty one, libbz2 stops somewhere
  // inside the first bad block (where exactly depends on its output buffer), so the reader
  // must fail before the end of that block: no block expands beyond 900 000 / 5 * 259 bytes.
  const std::size_t allowed = reference.complete ? 0 : std::size_t{47} << 20;
  Bytes scratch(1 << 16);
  try {
    for (std::size_t read = 0; read <= allowed; read += scratch.size()) reader->read_exact(scratch.data(), scratch.size());
  } catch (const StreamError&) {
    return 0;
  }
  std::abort();
}
