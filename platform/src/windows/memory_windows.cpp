#include "platform/memory.hpp"

namespace platform {

// The Windows heap serves large blocks from VirtualAlloc directly and releases them on free:
// there is nothing to set.
void return_large_blocks_promptly() {}

}  // namespace platform
