// deltaforge's memory: every allocation from this size on, by the engine or the program,
// is a large block from the platform's pool (huge pages where offered, freed blocks reused);
// the rest comes from the C library. The engine itself knows nothing of it: its buffers are
// std::vector, and the vectors' allocations arrive here.
//
// Only the plain operator new and delete are replaced: the array, nothrow and sized forms
// forward to them by the standard's default definitions. The over-aligned forms keep the C
// library's aligned allocation, and their own matching delete.

#include <cstdlib>
#include <new>

#include "platform/memory.hpp"

void* operator new(std::size_t size) {
  if (size >= platform::large_block_size) {
    if (void* block = platform::allocate_large_block(size)) return block;
  }
  for (;;) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void operator delete(void* block) noexcept {
  if (platform::free_large_block(block)) return;
  std::free(block);
}

void operator delete(void* block, std::size_t /*size*/) noexcept { operator delete(block); }
