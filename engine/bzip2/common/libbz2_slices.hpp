#pragma once
// Buffers handed to libbz2, which counts in unsigned int and takes its input as char*.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace bzip2::detail {

// Larger buffers are fed to libbz2 in slices of this size.
inline constexpr std::size_t max_libbz2_slice = std::size_t{1} << 30;

inline unsigned int libbz2_slice(std::size_t size) {
  return static_cast<unsigned int>(std::min(size, max_libbz2_slice));
}

inline char* libbz2_input(const std::uint8_t* bytes) {
  // libbz2 takes non-const char* for its input but never writes through it.
  return reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes));
}

}  // namespace bzip2::detail
