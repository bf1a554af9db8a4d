#pragma once
// The pool behind allocate_large_block: large blocks in mappings of their own, kept once
// freed for later blocks, with their pages while the process is well below its peak. The
// process has one; tests make their own.

#include <array>
#include <cstddef>
#include <mutex>

#include "block_mapping.hpp"

namespace platform::detail {

// A freed block keeps its pages for the next block it serves, which then finds them in place
// instead of having fresh ones faulted in, as long as the process stays below the most memory
// it has held so far: kept pages only ever fill room that an earlier step used, so the peak is
// what it would be if every block gave its pages back at once. Where room is short, a freed
// block's pages go back at once; and before a block needs fresh pages, kept ones go back, the
// most a block keeps first (a block in use keeps those beyond its request).
class BlockPool {
 public:
  using RoomBelowPeak = std::size_t (*)() noexcept;

  // `room_below_peak` tells how far the process is below its peak (see block_mapping.hpp).
  explicit BlockPool(RoomBelowPeak room_below_peak = detail::room_below_peak) noexcept
      : room_below_peak_(room_below_peak) {}
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  // Unmaps every block, in use or not.
  ~BlockPool();

  // A block of at least `size` bytes, or nullptr when the system refuses or every slot holds
  // a block in use.
  void* allocate(std::size_t size) noexcept;
  // Frees `pointer` when it is a block of this pool in use, and says whether it was.
  bool deallocate(void* pointer) noexcept;

 private:
  struct Block {
    void* start = nullptr;   // null: the slot is empty
    std::size_t length = 0;  // mapped bytes
    std::size_t used = 0;    // bytes asked for, while in use
    std::size_t held = 0;    // bytes from the start whose pages it may still hold
    bool in_use = false;
  };

  // Large blocks are few (the files, a few indexes and streams, a few buffers per worker); a
  // request beyond these slots is served by the C library.
  static constexpr std::size_t slot_count = 128;
  // Pages kept for later blocks leave at least this much room below the process's peak, for
  // memory that does not come from here (the C library's) to grow into.
  static constexpr std::size_t spare_room = std::size_t{2} << 20;

  void make_room(std::size_t fresh) noexcept;
  static std::size_t kept_by(const Block& block) noexcept;
  void give_back(Block& block) noexcept;
  void release(Block& block) noexcept;
  Block* best_kept_block(std::size_t length) noexcept;
  Block* empty_slot() noexcept;

  RoomBelowPeak room_below_peak_;
  std::mutex mutex_;
  std::array<Block, slot_count> blocks_{};
  // Bytes of pages held and not in use: those of freed blocks, and those a block in use holds
  // beyond what it was asked for.
  std::size_t kept_ = 0;
};

}  // namespace platform::detail
