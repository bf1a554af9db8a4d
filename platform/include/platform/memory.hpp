#pragma once
// Large blocks of memory: the whole-file buffers, indexes and streams that the delta tool
// holds by the hundred megabytes.
//
// Memory the process has never touched is dear: each fresh page is faulted in and cleared by
// the kernel, and on a virtual machine the host may first have to back it. Large blocks
// therefore come from mappings of their own, with transparent huge pages asked for where the
// system offers them: one fault per 2 MiB instead of per 4 KiB, and huge pages the process
// gave back moments ago come back already backed.
//
// A freed block keeps its mapping for the next request it can serve, and its pages too while
// the process is well below the most memory it has held so far: the next block then finds
// them in place. Kept pages only fill room an earlier step used, and go back before a block
// needs fresh pages that would take the process past that peak; at the peak, a freed block
// gives its pages back at once. So the peak stays what it would be without keeping any.
// (Where the system does not tell how close the process is to its peak, as on Windows, a
// freed block always gives its pages back.)

#include <cstddef>

namespace platform {

// From this size on, a block is a large block. On Linux the C library maps such blocks for
// itself too (see return_large_blocks_promptly) and would fault each one in afresh. Windows
// keeps no pages (see above), and its heap reuses blocks under 512 KiB better than a
// mapping of their own would.
#if defined(_WIN32)
inline constexpr std::size_t large_block_size = std::size_t{1} << 20;
#else
inline constexpr std::size_t large_block_size = std::size_t{128} << 10;
#endif

// A block of at least `size` bytes (`size` >= large_block_size), of unspecified content, or
// nullptr when the system refuses or too many large blocks are in use; then the caller takes
// the memory from the C library instead. Thread-safe.
void* allocate_large_block(std::size_t size) noexcept;

// Frees `block` when it came from allocate_large_block, and says whether it did; any other
// pointer (from the C library, or null) is left alone. Thread-safe.
bool free_large_block(void* block) noexcept;

// From here on, every block the C library maps for itself goes back to the system as soon as
// it is freed. Without this, the C library may keep freed ones for later, and the process's
// peak memory grows by them.
void return_large_blocks_promptly();

}  // namespace platform
