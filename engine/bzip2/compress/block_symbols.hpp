#pragma once
// The encoder's second stage: the sorted block's last column as the symbols bzip2 codes, and
// the groups of symbols that each choose a coding table.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "bzip2/bytes.hpp"
#include "common/format.hpp"

namespace bzip2::detail {

using Symbol = std::uint16_t;

// The last column as bzip2 codes it: byte values renumbered densely in order of value, each
// byte replaced by its place in a move-to-front list, runs of place 0 written in bijective
// base 2 with two symbols (RUNA = 0 is a digit 1, RUNB = 1 a digit 2, lowest digit first),
// any other place p as p + 1, and an end-of-block symbol after the rest.
struct Symbols {
  std::vector<Symbol> values;
  std::array<bool, 256> in_use{};
  unsigned alphabet = 0;
};

Symbols to_symbols(const Bytes& last);

inline std::size_t group_count(const std::vector<Symbol>& symbols) {
  return (symbols.size() + format::group_size - 1) / format::group_size;
}

// The symbols one table choice covers: group_size of them, fewer in the last group.
inline std::span<const Symbol> group_of(const std::vector<Symbol>& symbols, std::size_t group) {
  const std::size_t from = group * format::group_size;
  return std::span<const Symbol>(symbols).subspan(from, std::min(format::group_size, symbols.size() - from));
}

}  // namespace bzip2::detail
