#pragma once
// bzip2's Huffman codes are canonical: a table sends only each symbol's code length, and
// both sides derive the codes from the lengths alone.

#include <array>
#include <cstdint>

#include "format.hpp"

namespace bzip2::detail {

using CodeLengths = std::array<std::uint8_t, format::max_alphabet>;

// Hands out the codes: by length, shortest first, and within one length in symbol order,
// each one more than the last, doubled on moving to the next length. Calls
// visit(symbol, length, code) in that order for every symbol of the first `alphabet`.
// False, having stopped, when the lengths ask for more codes than fit (no prefix code).
template <typename Visit>
bool assign_canonical_codes(const CodeLengths& lengths, unsigned alphabet, Visit&& visit) {
  std::uint32_t code = 0;
  for (unsigned length = 1; length <= format::max_code_length; ++length) {
    for (unsigned symbol = 0; symbol < alphabet; ++symbol) {
      if (lengths[symbol] != length) continue;
      if (code >= (1U << length)) return false;
      visit(symbol, length, code++);
    }
    code <<= 1;
  }
  return true;
}

}  // namespace bzip2::detail
