#pragma once
// The encoder's third stage, for each table: code lengths that fit the symbols' counts.

#include <array>
#include <cstdint>

#include "common/format.hpp"
#include "common/huffman.hpp"

namespace bzip2::detail {

// Our own limit on code lengths, below the format's: bzip2 itself writes at most 17 bits, and
// so do we. It also keeps a group's cost within one lane of the table choice's packed sums.
inline constexpr unsigned longest_code = 17;
static_assert(longest_code <= format::max_code_length);

// How often each symbol occurs.
using Counts = std::array<std::uint32_t, format::max_alphabet>;

// Huffman code lengths for `counts`, at most longest_code long. Every symbol gets a code,
// the unseen ones as if seen once. Where the tree grows too deep, the counts are flattened
// and the tree built again.
void fit_lengths(const Counts& counts, unsigned alphabet, CodeLengths& lengths);

// Huffman lengths spend the fewest bits on the symbols, but a table is sent as steps from
// each length to the next, two bits a step: a length moved one step nearer its neighbours
// can save more in the table than it costs in the symbols, the more so for symbols seldom
// or never seen. Moves lengths one step at a time while that pays, keeping a prefix code.
void smooth_lengths(const Counts& counts, unsigned alphabet, CodeLengths& lengths);

}  // namespace bzip2::detail
