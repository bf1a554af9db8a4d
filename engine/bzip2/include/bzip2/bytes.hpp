#pragma once
// The coder's own words for bytes: held in memory, owned or viewed, and read at positions.
// Owned bytes are a plain std::vector, so a caller that keeps its buffers in one takes the
// coder's output as it is, with no copy.

#include <cstdint>
#include <span>
#include <vector>

namespace bzip2 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Bytes the reader fetches at positions of its choosing, from any of its threads at once: a
// compressed stream that is not held in memory whole.
class Source {
 public:
  virtual ~Source() = default;
  // Fills `out` with the bytes from `offset` on; the reader asks only for bytes it was told
  // are there. What a source throws reaches the reader's caller as it was thrown.
  virtual void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

}  // namespace bzip2
