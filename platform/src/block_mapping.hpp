#pragma once
// What the large-block pool asks of the system: a mapping of fresh pages, its release,
// giving back a freed block's pages while keeping the mapping for a later block, and how far
// the process is below its peak.

#include <cstddef>

namespace platform::detail {

// Every large block starts on a multiple of this; a pointer that does not cannot be one.
extern const std::size_t block_alignment;

// `length` bytes (a multiple of the page size) of zeroed, readable and writable memory
// aligned to block_alignment, or nullptr.
void* map_block(std::size_t length) noexcept;

void unmap_block(void* start, std::size_t length) noexcept;

// The block's contents are no longer wanted: its pages go back to the system, and the range
// stays reserved. Before it is used again, prepare_pages must have succeeded on it.
void discard_pages(void* start, std::size_t length) noexcept;

// Makes a discarded range usable again, reading as any bytes; false when the system refuses.
bool prepare_pages(void* start, std::size_t length) noexcept;

// The system's page size.
std::size_t page_size() noexcept;

// The unit in which the pages of a block `length` bytes long are faulted in: a huge page
// where the block asks for them, else a page. A touch anywhere in a unit that lies wholly
// inside the block faults in all of it.
std::size_t fault_unit(std::size_t length) noexcept;

// How many bytes the process's resident memory may still grow before it passes the most it
// has held so far; 0 where the system does not tell.
std::size_t room_below_peak() noexcept;

}  // namespace platform::detail
