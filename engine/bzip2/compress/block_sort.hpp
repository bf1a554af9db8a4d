#pragma once
// The encoder's first stage: the Burrows-Wheeler transform of one block, its rotations sorted.
//
// The sort comes from a suffix sort (libdivsufsort), which stays fast on the long runs of one
// pattern that a patch's diff stream is made of, where bzip2's own sort crawls.

#include <cstdint>
#include <vector>

#include "bzip2/bytes.hpp"

namespace bzip2::detail {

// The block's last column, and the row where its text starts.
struct Transformed {
  Bytes last;
  std::uint32_t origin = 0;
};

// The block rotated to its smallest rotation, which the sort works on. A worker that codes
// block after block hands the same one to each, so the blocks reuse its pages instead of
// faulting in fresh ones. The order of the suffixes (four bytes per byte of the block) is
// given back once the sort is done: the block's later stages then take their memory from it,
// where a worker holding it would hold both.
struct SortScratch {
  Bytes word;
};

Transformed sort_block(ByteView runs, SortScratch& scratch);

}  // namespace bzip2::detail
