#pragma once
// The encoder's fourth stage: how many coding tables a block sends, their code lengths, and
// which table codes each group of symbols, chosen for the fewest bits in all.

#include <array>
#include <cstdint>
#include <vector>

#include "block_symbols.hpp"
#include "common/format.hpp"
#include "common/huffman.hpp"
#include "common/move_to_front.hpp"

namespace bzip2::detail {

// How the symbols are coded: how many tables, which table codes each group of symbols, and
// each table's code lengths. What the choice costs: `bits` in all, of which `table_bits`
// send the tables. Invariant: one selector per group, each below `tables`; only the first
// `tables` lengths are sent.
struct Coding {
  unsigned tables = 0;
  std::vector<std::uint8_t> selectors;
  std::array<CodeLengths, format::max_tables> lengths{};
  std::uint64_t bits = 0;
  std::uint64_t table_bits = 0;
};

// Selectors are sent as places in a move-to-front list of the tables.
using TableOrder = MoveToFront<format::max_tables>;

// Tries table counts from the most down, each with two starts, until fewer tables stop
// paying: more tables fit the symbols better but cost more to send; then one table alone.
// In a large block the trials look at an even sample of its groups, the costs scaled up to
// the whole block, and only the choice is fitted to every group.
Coding choose_coding(const std::vector<Symbol>& symbols, unsigned alphabet);

}  // namespace bzip2::detail
