#include "platform/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

void return_large_blocks_promptly() {
#if defined(__GLIBC__)
  // glibc maps blocks from this size on and unmaps them on free. Setting it also stops glibc
  // from raising it each time such a block is freed, which is what lets freed ones linger.
  constexpr int large_block = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, large_block);
#endif
}

}  // namespace platform
