#pragma once
// Where a patch's parts lie: the header, then the compressed control, diff and extra
// streams, the extra stream running to the patch's end.

#include <cstdint>

#include "deltaforge/delta.hpp"
#include "patch_header.hpp"

namespace deltaforge::detail {

// The patch that rebuilds `new_size` bytes from these compressed streams.
Bytes lay_out_patch(std::int64_t new_size, ByteView control, ByteView diff, ByteView extra);

}  // namespace deltaforge::detail
