/*
 * Builds byte buffers from a size and a seed, and cuts and joins them into old and new files;
 * slice only views its source, while concat copies its parts into a new buffer.
 */
#pragma once
// Deterministic inputs for engine tests.

#include <cstdint>
#include <random>
#include <string>

#include "deltaforge/delta.hpp"

namespace deltaforge::testing {

inline Bytes random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

// Text-like records with a small vocabulary: compresses and matches like real files.
inline Bytes record_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  static const char* const words[] = {"alpha", "beta", "gamma", "delta", "render", "window",
                                      "module", "export", "function", "return", "value", "0x1f"};
  Bytes bytes;
  bytes.reserve(size + 64);
  std::uint32_t line = 0;
  while (bytes.size() < size) {
    // The running number keeps lines distinct even where their words repeat.
    const std::string head = std::to_string(line++) + ": ";
    bytes.insert(bytes.end(), head.begin(), head.end());
    for (int w = 0; w < 8; ++w) {
      const std::string word = words[generator() % 12];
      bytes.insert(bytes.end(), word.begin(), word.end());
      bytes.push_back(' ');
    }
    bytes.push_back('\n');
  }
  // Whole lines can overshoot, so the last one is cut to give exactly size bytes.
  bytes.resize(size);
  return bytes;
}

inline Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline ByteView slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  // The end is exclusive, so 500 to 1000 gives 500 bytes; from must not exceed to, and the buffer
  // must outlive the view.
  return ByteView(bytes).subspan(from, to - from);
}

}  // namespace deltaforge::testing
