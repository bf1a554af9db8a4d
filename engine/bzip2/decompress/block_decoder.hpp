#pragma once
// Decodes one bzip2 block on its own, given where its bits lie in the stream, so that the
// blocks of one stream can be decoded on several threads at once.
//
// A block is decoded only as far as bzip2's first run-length form: at most one block size
// of bytes (900 000 at level 9) however far they expand, since a single block can stand for
// 46 MB of one repeated byte. The expansion happens later, straight into the caller's buffer.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/run_length.hpp"

#include "deltaforge/delta.hpp"

namespace deltaforge::detail {

struct DecodedBlock {
  Bytes runs;              // the block's bytes in run-length form
  std::uint64_t size = 0;  // how many bytes they expand to
  std::uint32_t crc = 0;   // the block's CRC, which its bytes match
};

// Reusable working memory of one decoding thread, left uninitialised: a block touches only
// as much of it as it fills.
struct BlockScratch {
  std::unique_ptr<std::uint32_t[]> links;
  std::size_t capacity = 0;
  Bytes compressed;  // the block's own bytes, read from the stream
};

// The most compressed bytes a block of `max_block` bytes takes: every symbol at the longest
// code, and room for its tables and selectors.
inline std::uint64_t max_compressed_block(std::size_t max_block) {
  return std::uint64_t{max_block} * 3 + (std::uint64_t{64} << 10);
}

// Lends scratches to the blocks being decoded, at most `at_once` at a time, and keeps the
// ones given back for the next block until no block is left to decode. Invariant: lent_ +
// kept_.size() scratches exist, and never more than at_once_, so kept_'s reserved room
// always takes one given back; blocks_left_ counts the blocks the readers have announced
// and not yet decoded or forgone.
class DecoderShelf {
 public:
  explicit DecoderShelf(unsigned at_once) : at_once_(std::max(at_once, 1U)) { kept_.reserve(at_once_); }

  // A scratch for one block's decoding, given back when the lease ends.
  class Lease {
   public:
    Lease(DecoderShelf& shelf, std::unique_ptr<BlockScratch> scratch) : shelf_(shelf), scratch_(std::move(scratch)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { shelf_.give_back(std::move(scratch_)); }
    BlockScratch& scratch() { return *scratch_; }

   private:
    DecoderShelf& shelf_;
    std::unique_ptr<BlockScratch> scratch_;
  };

  // Waits while `at_once` scratches are lent out. Each lease decodes one announced block.
  Lease take();

  // A reader will decode `blocks` blocks.
  void announce(std::size_t blocks);
  // A reader stops with `blocks` of the blocks it announced never decoded.
  void forgo(std::size_t blocks);
  // No reader announces more: the scratches go once blocks_left_ is zero.
  void close_announcements();

 private:
  void give_back(std::unique_ptr<BlockScratch> scratch) noexcept;
  void release_if_done();  // with mutex_ held

  unsigned at_once_;
  unsigned lent_ = 0;
  std::size_t blocks_left_ = 0;
  bool announcements_closed_ = false;
  std::vector<std::unique_ptr<BlockScratch>> kept_;
  std::mutex mutex_;
  std::condition_variable returned_;
};

// Decodes the block at bits [from_bit, to_bit) of `stream`, whose blocks hold at most
// `max_block` bytes. False unless those bits are exactly one well-formed block whose CRC
// matches its bytes; the caller then leaves the stream to a plain sequential reader, which
// reports the fault in its own words (or reads what this decoder does not handle).
bool decode_block(ByteView stream, std::uint64_t from_bit, std::uint64_t to_bit, std::size_t max_block,
                  BlockScratch& scratch, DecodedBlock& out);

// Expands a decoded block's run-length form in order, any number of bytes at a time.
class RunExpander {
 public:
  void reset(const Bytes& runs);
  // Writes the next `count` bytes; the caller never asks for more than the block holds.
  void expand(std::uint8_t* out, std::size_t count);

 private:
  const std::uint8_t* next_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  RunLengthReader form_;
  std::uint8_t repeat_byte_ = 0;
  std::size_t repeat_left_ = 0;
};

}  // namespace deltaforge::detail
