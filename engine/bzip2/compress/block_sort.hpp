#pragma once
// The encoder's first stage: the Burrows-Wheeler transform of one block, its rotations sorted.
//
// The sort comes from a suffix sort (libdivsufsort), which stays fast on the long runs of one
// pattern that a patch's difference stream is made of, where bzip2's own sort crawls.

#include <cstdint>

#include "deltaforge/delta.hpp"

namespace deltaforge::detail {

// The block's last column, and the row where its text starts.
struct Transformed {
  Bytes last;
  std::uint32_t origin = 0;
};

Transformed sort_block(ByteView runs);

}  // namespace deltaforge::detail
