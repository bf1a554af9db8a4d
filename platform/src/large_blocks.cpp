#include <array>
#include <cstdint>
#include <mutex>
#include <new>

#include "block_mapping.hpp"
#include "platform/memory.hpp"

namespace platform {
namespace {

struct Block {
  void* start = nullptr;   // null: the slot is empty
  std::size_t length = 0;  // mapped bytes
  bool in_use = false;
};

// Large blocks are few (the files, a few indexes and streams, a few buffers per worker); a
// request beyond these slots is served by the C library.
constexpr std::size_t slot_count = 128;

class Pool {
 public:
  void* allocate(std::size_t size) noexcept {
    const std::size_t page = detail::page_size();
    if (size > SIZE_MAX - page) return nullptr;
    const std::size_t length = (size + page - 1) / page * page;
    const std::lock_guard lock(mutex_);
    if (Block* kept = best_kept_block(length)) {
      if (detail::prepare_pages(kept->start, length)) {
        kept->in_use = true;
        return kept->start;
      }
    }
    Block* slot = empty_slot();
    if (slot == nullptr) return nullptr;
    release_kept_blocks();
    void* start = detail::map_block(length);
    if (start == nullptr) return nullptr;
    *slot = Block{start, length, true};
    return start;
  }

  bool free(void* pointer) noexcept {
    if (pointer == nullptr) return false;
    if (reinterpret_cast<std::uintptr_t>(pointer) % detail::block_alignment != 0) return false;
    const std::lock_guard lock(mutex_);
    for (Block& block : blocks_) {
      if (block.start == pointer && block.in_use) {
        detail::discard_pages(block.start, block.length);
        block.in_use = false;
        return true;
      }
    }
    return false;
  }

 private:
  // The smallest kept block that holds `length` bytes.
  Block* best_kept_block(std::size_t length) noexcept {
    Block* best = nullptr;
    for (Block& block : blocks_) {
      if (block.start == nullptr || block.in_use || block.length < length) continue;
      if (best == nullptr || block.length < best->length) best = &block;
    }
    return best;
  }

  Block* empty_slot() noexcept {
    for (Block& block : blocks_) {
      if (block.start == nullptr) return &block;
    }
    // A kept block's slot will do: it is released before the new block is mapped.
    for (Block& block : blocks_) {
      if (!block.in_use) return &block;
    }
    return nullptr;
  }

  void release_kept_blocks() noexcept {
    for (Block& block : blocks_) {
      if (block.start == nullptr || block.in_use) continue;
      detail::unmap_block(block.start, block.length);
      block = Block{};
    }
  }

  std::mutex mutex_;
  std::array<Block, slot_count> blocks_{};
};

Pool& pool() noexcept {
  // Never destroyed: blocks may be freed until the very end of the process, after every
  // static object's destructor. Built in place, as operator new may be what calls this.
  alignas(Pool) static std::byte storage[sizeof(Pool)];
  static Pool* const instance = ::new (static_cast<void*>(storage)) Pool;
  return *instance;
}

}  // namespace

void* allocate_large_block(std::size_t size) noexcept { return pool().allocate(size); }

bool free_large_block(void* block) noexcept { return pool().free(block); }

}  // namespace platform
