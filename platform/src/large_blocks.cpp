#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

#include "block_pool.hpp"
#include "platform/memory.hpp"

namespace platform {
namespace detail {

BlockPool::~BlockPool() {
  for (Block& block : blocks_) {
    if (block.start != nullptr) unmap_block(block.start, block.length);
  }
}

void* BlockPool::allocate(std::size_t size) noexcept {
  const std::size_t page = page_size();
  if (size > SIZE_MAX - page) return nullptr;
  const std::size_t length = (size + page - 1) / page * page;
  const std::lock_guard lock(mutex_);
  Block* block = best_kept_block(length);
  if (block != nullptr && !prepare_pages(block->start, length)) block = nullptr;
  if (block == nullptr) {
    block = empty_slot();
    if (block == nullptr) return nullptr;
    if (block->start != nullptr) release(*block);
    void* start = map_block(length);
    if (start == nullptr) return nullptr;
    *block = Block{start, length};
  }
  // The pages beyond those the block holds will be faulted in fresh.
  const std::size_t fresh = length > block->held ? length - block->held : 0;
  kept_ -= std::min(length, block->held);
  block->in_use = true;
  block->used = length;
  block->held = std::max(block->held, length);
  make_room(fresh);
  return block->start;
}

bool BlockPool::deallocate(void* pointer) noexcept {
  if (pointer == nullptr) return false;
  if (reinterpret_cast<std::uintptr_t>(pointer) % block_alignment != 0) return false;
  const std::lock_guard lock(mutex_);
  for (Block& block : blocks_) {
    if (block.start == pointer && block.in_use) {
      block.in_use = false;
      kept_ += block.used;  // what it held beyond that counted as kept already
      block.used = 0;
      if (room_below_peak_() < spare_room) give_back(block);
      return true;
    }
  }
  return false;
}

// Kept pages go back until `fresh` more bytes fit below the peak with room to spare, the
// most a block keeps first: all the pages of a freed block, those beyond its request of a
// block in use.
void BlockPool::make_room(std::size_t fresh) noexcept {
  while (kept_ > 0 && room_below_peak_() < fresh + spare_room) {
    Block* most = nullptr;
    for (Block& block : blocks_) {
      if (block.start != nullptr && kept_by(block) > 0 && (most == nullptr || kept_by(block) > kept_by(*most))) {
        most = &block;
      }
    }
    if (most == nullptr) return;
    give_back(*most);
  }
}

// The pages a block holds and does not use.
std::size_t BlockPool::kept_by(const Block& block) noexcept { return block.held - block.used; }

// A block's pages beyond its use go back to the system; the block stays mapped.
void BlockPool::give_back(Block& block) noexcept {
  const std::size_t kept = kept_by(block);
  if (kept == 0) return;
  discard_pages(static_cast<std::byte*>(block.start) + block.used, kept);
  kept_ -= kept;
  block.held = block.used;
}

// A freed block's mapping goes, to free its slot.
void BlockPool::release(Block& block) noexcept {
  kept_ -= block.held;
  unmap_block(block.start, block.length);
  block = Block{};
}

// The smallest kept block that holds `length` bytes without more: one whose last fault unit
// under `length` would be faulted in whole past it (a huge page, up to 2 MiB more) does not.
BlockPool::Block* BlockPool::best_kept_block(std::size_t length) noexcept {
  Block* best = nullptr;
  for (Block& block : blocks_) {
    if (block.start == nullptr || block.in_use || block.length < length) continue;
    const std::size_t unit = fault_unit(block.length);
    if (length % unit != 0 && (length / unit + 1) * unit <= block.length) continue;
    if (best == nullptr || block.length < best->length) best = &block;
  }
  return best;
}

// An empty slot, or else the slot of a freed block, which is released before it is reused.
BlockPool::Block* BlockPool::empty_slot() noexcept {
  for (Block& block : blocks_) {
    if (block.start == nullptr) return &block;
  }
  for (Block& block : blocks_) {
    if (!block.in_use) return &block;
  }
  return nullptr;
}

}  // namespace detail

namespace {

detail::BlockPool& pool() noexcept {
  // Never destroyed: blocks may be freed until the very end of the process, after every
  // static object's destructor. Built in place, as operator new may be what calls this.
  alignas(detail::BlockPool) static std::byte storage[sizeof(detail::BlockPool)];
  static auto* const instance = ::new (static_cast<void*>(storage)) detail::BlockPool;
  return *instance;
}

}  // namespace

void* allocate_large_block(std::size_t size) noexcept { return pool().allocate(size); }

bool free_large_block(void* block) noexcept { return pool().deallocate(block); }

}  // namespace platform
