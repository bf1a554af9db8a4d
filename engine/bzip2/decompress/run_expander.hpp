#pragma once
// The last step of reading a block: its first run-length form expanded, straight into the
// caller's buffer, as far as each read asks.

#include <cstddef>
#include <cstdint>

#include "bzip2/bytes.hpp"
#include "common/run_length.hpp"

namespace bzip2::detail {

// Expands a decoded block's run-length form in order, any number of bytes at a time.
class RunExpander {
 public:
  void reset(const Bytes& runs);
  // Writes the next `count` bytes; the caller never asks for more than the block holds.
  void expand(std::uint8_t* out, std::size_t count);

 private:
  const std::uint8_t* next_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  RunLengthReader form_;
  std::uint8_t repeat_byte_ = 0;
  std::size_t repeat_left_ = 0;
};

}  // namespace bzip2::detail
