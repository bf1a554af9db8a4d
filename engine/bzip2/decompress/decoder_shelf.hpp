#pragma once
// The decoders' shelf: the working memory of the threads that decode blocks, lent to one
// block at a time and kept between blocks, shared by readers that read side by side.

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "decompress/block_decoder.hpp"

namespace bzip2 {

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
    Lease(DecoderShelf& shelf, std::unique_ptr<detail::BlockScratch> scratch) : shelf_(shelf), scratch_(std::move(scratch)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { shelf_.give_back(std::move(scratch_)); }
    detail::BlockScratch& scratch() { return *scratch_; }

   private:
    DecoderShelf& shelf_;
    std::unique_ptr<detail::BlockScratch> scratch_;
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
  void give_back(std::unique_ptr<detail::BlockScratch> scratch) noexcept;
  void release_if_done();  // with mutex_ held

  unsigned at_once_;
  unsigned lent_ = 0;
  std::size_t blocks_left_ = 0;
  bool announcements_closed_ = false;
  std::vector<std::unique_ptr<detail::BlockScratch>> kept_;
  std::mutex mutex_;
  std::condition_variable returned_;
};

}  // namespace bzip2
