/*
 * Alternates between copying literal bytes and filling repeats; a repeat cut short by the end of a
 * request stays in repeat_left_ and resumes on the next call.
 */
#include "decompress/run_expander.hpp"

#include <algorithm>
#include <cstring>

namespace bzip2::detail {

void RunExpander::reset(const Bytes& runs) {
  next_ = runs.data();
  end_ = runs.data() + runs.size();
  form_ = RunLengthReader();
  repeat_left_ = 0;
}

void RunExpander::expand(std::uint8_t* out, std::size_t count) {
  while (count > 0) {
    if (repeat_left_ > 0) {
      const std::size_t step = std::min(count, repeat_left_);
      std::memset(out, repeat_byte_, step);
      out += step;
      count -= step;
      repeat_left_ -= step;
      continue;
    }
    if (next_ == end_) return;  // only when asked past the block, which callers never do
    const std::uint8_t value = *next_++;
    // The four equal bytes before a count were already written as literals, so a count of 3 makes
    // seven in all.
    if (form_.is_count(value)) {
      repeat_byte_ = form_.last();
      repeat_left_ = value;
      continue;
    }
    *out++ = value;
    --count;
  }
}

}  // namespace bzip2::detail
