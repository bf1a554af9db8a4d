#pragma once
// Deterministic inputs for engine tests.

#include <bzlib.h>

#include <cstdint>
#include <optional>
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

// libbz2's one-shot decode, the yardstick every test checks our streams against: one whole,
// valid stream of at most `capacity` bytes, or nothing.
inline std::optional<Bytes> libbz2_decode(ByteView stream, std::size_t capacity) {
  Bytes out(capacity);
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

inline Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline ByteView slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return ByteView(bytes).subspan(from, to - from);
}

}  // namespace deltaforge::testing
