/*
 * One mutex guards the lent count, the stack of idle scratches and the count of blocks still to
 * come; a lease's end returns its scratch and lets one waiting taker through.
 */
#include "decompress/decoder_shelf.hpp"

namespace bzip2 {

DecoderShelf::Lease DecoderShelf::take() {
  std::unique_lock lock(mutex_);
  returned_.wait(lock, [&] { return lent_ < at_once_; });
  std::unique_ptr<detail::BlockScratch> scratch;
  if (kept_.empty()) {
    scratch = std::make_unique<detail::BlockScratch>();
  } else {
    scratch = std::move(kept_.back());
    kept_.pop_back();
  }
  ++lent_;
  return {*this, std::move(scratch)};
}

void DecoderShelf::give_back(std::unique_ptr<detail::BlockScratch> scratch) noexcept {
  {
    const std::lock_guard lock(mutex_);
    kept_.push_back(std::move(scratch));
    --lent_;
    if (blocks_left_ > 0) --blocks_left_;
    release_if_done();
  }
  // Each return frees one place, so waking one waiter is enough.
  returned_.notify_one();
}

void DecoderShelf::announce(std::size_t blocks) {
  const std::lock_guard lock(mutex_);
  blocks_left_ += blocks;
}

void DecoderShelf::forgo(std::size_t blocks) {
  const std::lock_guard lock(mutex_);
  blocks_left_ -= std::min(blocks, blocks_left_);
  release_if_done();
}

void DecoderShelf::close_announcements() {
  const std::lock_guard lock(mutex_);
  announcements_closed_ = true;
  release_if_done();
}

void DecoderShelf::release_if_done() {
  // A scratch that comes back after the count has reached zero is freed too, as give_back shelves
  // it before calling this.
  if (announcements_closed_ && blocks_left_ == 0) kept_.clear();
}

}  // namespace bzip2
