// libbz2's own compression, a yardstick for how well bytes compress.

#include <bzlib.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "bzip2/compress.hpp"
#include "common/libbz2_slices.hpp"

namespace bzip2 {

Libbz2Scratch::~Libbz2Scratch() {
  for (const Block& block : blocks_) std::free(block.start);
}

// Reuses a free block only when its size matches exactly, so compressions that ask for the same
// sizes one after another allocate them once.
void* Libbz2Scratch::take(std::size_t size) {
  for (Block& block : blocks_) {
    if (!block.in_use && block.size == size) {
      block.in_use = true;
      return block.start;
    }
  }
  void* const start = std::malloc(size);
  if (start == nullptr) return nullptr;
  try {
    // A block that could not be listed would never be freed, so it is freed here; failure goes
    // back as nullptr because the caller is libbz2's C code, which no exception should cross.
    blocks_.push_back({start, size, true});
  } catch (const std::bad_alloc&) {
    std::free(start);
    return nullptr;
  }
  return start;
}

// Only marks the block as free for the next take(); its memory stays until the destructor. A
// pointer that is not listed changes nothing.
void Libbz2Scratch::give_back(const void* start) {
  for (Block& block : blocks_) {
    if (block.start == start) block.in_use = false;
  }
}

namespace {

using detail::libbz2_input;
using detail::libbz2_slice;

void* take_from_scratch(void* scratch, int count, int size) {
  if (count <= 0 || size <= 0) return nullptr;
  // Both factors are widened first, as their product could overflow an int.
  return static_cast<Libbz2Scratch*>(scratch)->take(static_cast<std::size_t>(count) * static_cast<std::size_t>(size));
}

void give_back_to_scratch(void* scratch, void* block) { static_cast<Libbz2Scratch*>(scratch)->give_back(block); }

}  // namespace

Bytes compress(ByteView data, Libbz2Scratch* scratch) {
  bz_stream stream{};
  if (scratch != nullptr) {
    stream.bzalloc = take_from_scratch;
    stream.bzfree = give_back_to_scratch;
    stream.opaque = scratch;
  }
  if (BZ2_bzCompressInit(&stream, 9, 0, 0) != BZ_OK) throw std::bad_alloc();

  // Worst case is about 1% larger than the input plus a little; start near the typical case.
  Bytes out(std::max<std::size_t>(data.size() / 8, 4096));
  std::size_t produced = 0;
  int status = BZ_RUN_OK;
  while (status != BZ_STREAM_END) {
    if (stream.avail_in == 0 && !data.empty()) {
      stream.next_in = libbz2_input(data.data());
      stream.avail_in = libbz2_slice(data.size());
      data = data.subspan(stream.avail_in);
    }
    // Keeps room for output in each call; the buffer starts at 4096 bytes or more, so doubling
    // does enlarge it.
    if (produced == out.size()) out.resize(out.size() * 2);
    stream.next_out = reinterpret_cast<char*>(out.data() + produced);
    stream.avail_out = libbz2_slice(out.size() - produced);
    const unsigned int room = stream.avail_out;
    // `data` is what has not yet been handed over, so BZ_FINISH starts with the last slice, or at
    // once for empty input, and is repeated until the stream ends, with no input added in between,
    // as libbz2 requires.
    status = BZ2_bzCompress(&stream, data.empty() ? BZ_FINISH : BZ_RUN);
    produced += room - stream.avail_out;
    if (status != BZ_RUN_OK && status != BZ_FINISH_OK && status != BZ_STREAM_END) {
      // Ended before the throw too, or libbz2's blocks would leak or stay marked in use in the
      // scratch.
      BZ2_bzCompressEnd(&stream);
      throw std::runtime_error("libbz2 compression failed");
    }
  }
  BZ2_bzCompressEnd(&stream);
  out.resize(produced);
  return out;
}

}  // namespace bzip2
