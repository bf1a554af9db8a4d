#include <windows.h>

#include "../block_mapping.hpp"
#include "platform/memory.hpp"

namespace platform {
namespace detail {

// VirtualAlloc places every allocation on this granularity.
const std::size_t block_alignment = 64 * 1024;

std::size_t page_size() noexcept {
  static const std::size_t size = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<std::size_t>(info.dwPageSize);
  }();
  return size;
}

// Large pages would need a privilege (SeLockMemoryPrivilege) that ordinary users lack, so a
// block has small pages; what it gains here is reuse.
void* map_block(std::size_t length) noexcept {
  return VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

std::size_t fault_unit(std::size_t /*length*/) noexcept { return page_size(); }

void unmap_block(void* start, std::size_t /*length*/) noexcept { VirtualFree(start, 0, MEM_RELEASE); }

void discard_pages(void* start, std::size_t length) noexcept { VirtualFree(start, length, MEM_DECOMMIT); }

bool prepare_pages(void* start, std::size_t length) noexcept {
  // Commits pages of a range already reserved: nothing new to free, unmap_block releases the
  // whole range.
  // cppcheck-suppress leakReturnValNotUsed
  return VirtualAlloc(start, length, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

// Not asked of the system: a freed block's pages are given back at once, as the pool then
// cannot tell how close they would bring the process to its peak.
std::size_t room_below_peak() noexcept { return 0; }

}  // namespace detail

// The Windows heap serves large blocks from VirtualAlloc directly and releases them on free:
// there is nothing to set.
void return_large_blocks_promptly() {}

}  // namespace platform
