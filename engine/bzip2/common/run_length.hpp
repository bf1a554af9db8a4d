#pragma once
// Reading bzip2's first run-length form, the bytes a block holds before it is sorted: after
// run_threshold equal bytes comes a count of further copies of that byte.

#include <cstdint>

#include "format.hpp"

namespace bzip2::detail {

// Told each byte of the form in order, tells which are counts.
class RunLengthReader {
 public:
  // True when `value` is a count of further copies of last(); false when it is itself a byte.
  bool is_count(std::uint8_t value) {
    if (same_ == format::run_threshold) {
      same_ = 0;
      return true;
    }
    same_ = same_ > 0 && value == last_ ? same_ + 1 : 1;
    last_ = value;
    return false;
  }

  // The last byte that was no count.
  std::uint8_t last() const { return last_; }

 private:
  std::uint8_t last_ = 0;
  unsigned same_ = 0;  // how many times in a row `last_` has just appeared
};

}  // namespace bzip2::detail
