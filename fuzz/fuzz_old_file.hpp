#pragma once
// The old file every patch fuzzer applies to: small, text-like and fixed, so that seed patches
// made against it (seed_maker.cpp) reach deep into the reader instead of failing at once.

#include <cstdint>
#include <string>

#include "deltaforge/delta.hpp"

namespace deltaforge::fuzzing {

inline const Bytes& fuzz_old_file() {
  static const Bytes bytes = [] {
    Bytes out;
    for (int line = 0; out.size() < 2048; ++line) {
      const std::string text = "record " + std::to_string(line) + ": value=" + std::to_string(line * 37 % 101) + "\n";
      out.insert(out.end(), text.begin(), text.end());
    }
    out.resize(2048);
    return out;
  }();
  return bytes;
}

}  // namespace deltaforge::fuzzing
