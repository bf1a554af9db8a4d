#pragma once
// libbz2's one-shot decode, for tests that check our streams against it. Apart from
// test_data.hpp because bzlib.h brings in windows.h on Windows, whose macros (near, far)
// would reach every test.

#include <bzlib.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace deltaforge::testing {

// One whole, valid stream of at most `capacity` bytes, or nothing.
inline std::optional<std::vector<std::uint8_t>> libbz2_decode(std::span<const std::uint8_t> stream, std::size_t capacity) {
  std::vector<std::uint8_t> out(capacity);
  auto size = static_cast<unsigned int>(out.size());
  // libbz2 takes a non-const source but never writes through it.
  char* source = const_cast<char*>(reinterpret_cast<const char*>(stream.data()));
  if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &size, source,
                                 static_cast<unsigned int>(stream.size()), 0, 0) != BZ_OK) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

}  // namespace deltaforge::testing
