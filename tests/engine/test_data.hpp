#pragma once
// Deterministic inputs for engine tests, and the bzip2 coder's. In plain vectors and spans,
// which the engine's Bytes and ByteView are, so that the coder's tests need no engine header.

#include <cstdint>
#include <initializer_list>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace deltaforge::testing {

inline std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

// Text-like records with a small vocabulary: compresses and matches like real files.
inline std::vector<std::uint8_t> record_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  static const char* const words[] = {"alpha", "beta", "gamma", "delta", "render", "window",
                                      "module", "export", "function", "return", "value", "0x1f"};
  std::vector<std::uint8_t> bytes;
  bytes.reserve(size + 64);
  std::uint32_t line = 0;
  while (bytes.size() < size) {
    const std::string head = std::to_string(line++) + ": ";
    bytes.insert(bytes.end(), head.begin(), head.end());
    for (int w = 0; w < 8; ++w) {
      const std::string word = words[generator() % 12];
      bytes.insert(bytes.end(), word.begin(), word.end());
      bytes.push_back(' ');
    }
    bytes.push_back('\n');
  }
  bytes.resize(size);
  return bytes;
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline std::span<const std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to) {
  return std::span<const std::uint8_t>(bytes).subspan(from, to - from);
}

}  // namespace deltaforge::testing
