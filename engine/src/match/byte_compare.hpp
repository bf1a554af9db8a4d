#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace deltaforge::detail {

// How many leading bytes of a and b agree, up to `limit`. Eight bytes at a time; memcpy
// keeps the loads free of alignment assumptions.
inline std::size_t common_prefix(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) {
  std::size_t i = 0;
  while (i + 8 <= limit) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return i + static_cast<std::size_t>(__builtin_ctzll(x ^ y) / 8);
    i += 8;
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

// How many of the first `length` bytes of a and b differ, counted no further than `limit` + 1:
// a caller that only compares the count against a bound stops as soon as it is passed.
inline std::size_t count_mismatches(const std::uint8_t* a, const std::uint8_t* b, std::size_t length,
                                    std::size_t limit = SIZE_MAX) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < length && count <= limit;) {
    i += common_prefix(a + i, b + i, length - i);
    if (i < length) {
      ++count;
      ++i;
    }
  }
  return count;
}

}  // namespace deltaforge::detail
