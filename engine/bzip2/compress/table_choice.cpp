#include "table_choice.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>

#include "huffman_lengths.hpp"

namespace bzip2::detail {
namespace {

using format::group_size;
using format::max_alphabet;
using format::max_tables;
using format::min_tables;
// At most this many rounds of choosing a table for each group and fitting the tables to
// their groups.
constexpr unsigned max_rounds = 16;

std::uint64_t table_bits(const CodeLengths& lengths, unsigned alphabet) {
  std::uint64_t bits = 5;
  int current = lengths[0];
  for (unsigned s = 0; s < alphabet; ++s) {
    const int length = lengths[s];
    bits += 1 + 2 * static_cast<std::uint64_t>(std::abs(length - current));
    current = length;
  }
  return bits;
}

// Each selector's place is sent in unary.
std::uint64_t selector_bits(const std::vector<std::uint8_t>& selectors) {
  TableOrder order(max_tables);
  std::uint64_t bits = 0;
  for (const std::uint8_t table : selectors) bits += order.encode(table) + 1;
  return bits;
}

// Each group's symbols tallied: one entry per distinct symbol, its count above its value. A
// group of 50 symbols mostly holds 15 to 25 distinct ones, and the rounds of table choice
// cost each group once per round: tallied, they go over fewer entries.
class GroupTallies {
 public:
  static constexpr unsigned symbol_bits = 9;
  static_assert(max_alphabet <= (1U << symbol_bits) && group_size < (1U << (16 - symbol_bits)));

  explicit GroupTallies(const std::vector<Symbol>& symbols) : symbols_(symbols.size()) {
    const std::size_t groups = group_count(symbols);
    starts_.reserve(groups + 1);
    entries_.reserve(symbols.size());
    std::array<std::uint8_t, max_alphabet> count{};
    starts_.push_back(0);
    for (std::size_t group = 0; group < groups; ++group) {
      const std::span<const Symbol> members = group_of(symbols, group);
      for (const Symbol symbol : members) ++count[symbol];
      // In order of first appearance, each symbol once.
      for (const Symbol symbol : members) {
        if (count[symbol] == 0) continue;
        entries_.push_back(static_cast<std::uint16_t>(symbol | count[symbol] << symbol_bits));
        count[symbol] = 0;
      }
      starts_.push_back(static_cast<std::uint32_t>(entries_.size()));
    }
  }

  std::size_t groups() const { return starts_.size() - 1; }
  std::size_t symbols() const { return symbols_; }
  std::span<const std::uint16_t> of(std::size_t group) const {
    return std::span<const std::uint16_t>(entries_).subspan(starts_[group], starts_[group + 1] - starts_[group]);
  }
  static Symbol symbol(std::uint16_t entry) { return static_cast<Symbol>(entry & ((1U << symbol_bits) - 1)); }
  static unsigned count(std::uint16_t entry) { return entry >> symbol_bits; }

  // Adds the group's symbols to `counts`.
  void add_to(std::size_t group, Counts& counts) const {
    for (const std::uint16_t entry : of(group)) counts[symbol(entry)] += count(entry);
  }

  // Moves the group's symbols from `from` to `to`.
  void move(std::size_t group, Counts& from, Counts& to) const {
    for (const std::uint16_t entry : of(group)) {
      from[symbol(entry)] -= count(entry);
      to[symbol(entry)] += count(entry);
    }
  }

 private:
  std::vector<std::uint16_t> entries_;
  std::vector<std::uint32_t> starts_;
  std::size_t symbols_ = 0;
};

// Assigns each group the table that codes it in the fewest bits, its selector's bits counted
// (a table further down the move-to-front list costs a bit more per place), and returns the
// data bits. `counts`, where given, tally each table's symbols over the groups the selectors
// gave it, and are kept so: a group that changes table takes its symbols along. Few do from
// one round to the next.
std::uint64_t assign_groups(const GroupTallies& tallies, Coding& coding, std::array<Counts, max_tables>* counts) {
  // A symbol's lengths in all tables side by side, 10 bits each: a group's 50 symbols sum
  // to at most 50 * 17 bits per table, so one multiply-add per distinct symbol costs every
  // table at once.
  constexpr unsigned lane = 10;
  static_assert(group_size * longest_code < (1U << lane) && lane * max_tables <= 64);
  std::array<std::uint64_t, max_alphabet> packed{};
  for (unsigned t = 0; t < coding.tables; ++t) {
    for (unsigned s = 0; s < max_alphabet; ++s) packed[s] |= std::uint64_t{coding.lengths[t][s]} << (lane * t);
  }
  std::uint64_t total = 0;
  TableOrder order(max_tables);
  for (std::size_t group = 0; group < tallies.groups(); ++group) {
    const std::span<const std::uint16_t> entries = tallies.of(group);
    std::uint64_t sums = 0;
    for (const std::uint16_t entry : entries) sums += packed[GroupTallies::symbol(entry)] * GroupTallies::count(entry);
    const auto data_bits = [&](unsigned t) { return (sums >> (lane * t)) & ((1U << lane) - 1); };
    std::uint8_t best = order.front();
    std::uint64_t best_bits = data_bits(best);
    for (unsigned place = 1; place < coding.tables; ++place) {
      if (data_bits(order.at(place)) + place < best_bits) {
        best = order.at(place);
        best_bits = data_bits(best) + place;
      }
    }
    order.encode(best);
    if (counts != nullptr && coding.selectors[group] != best) tallies.move(group, (*counts)[coding.selectors[group]], (*counts)[best]);
    coding.selectors[group] = best;
    total += data_bits(best);
  }
  return total;
}

// Assigns the groups their tables (see assign_groups) and sets what the coding then costs.
void measure(const GroupTallies& tallies, unsigned alphabet, Coding& coding, std::array<Counts, max_tables>* counts) {
  coding.bits = assign_groups(tallies, coding, counts);
  coding.table_bits = 0;
  for (unsigned t = 0; t < coding.tables; ++t) coding.table_bits += table_bits(coding.lengths[t], alphabet);
  coding.bits += selector_bits(coding.selectors) + coding.table_bits;
}

// Ways to start the tables: from parts of the block (the block cut in equal parts), or
// from ranges of symbols (the alphabet cut in parts of about equal use, each table cheap on
// its own part). Then the groups choose their tables and the tables fit their groups, a few
// rounds. A small block may do best with one table fitted to all of it: a block must send
// at least two, so the second is then the cheapest to send, every code one length.
enum class Start { block_parts, symbol_ranges, one_table };

Coding fit_coding(const GroupTallies& tallies, unsigned alphabet, unsigned tables, Start start) {
  Coding coding;
  coding.tables = tables;
  const std::size_t groups = tallies.groups();
  coding.selectors.resize(groups);
  std::array<Counts, max_tables> counts{};
  if (start == Start::block_parts) {
    for (std::size_t group = 0; group < groups; ++group) {
      tallies.add_to(group, counts[group * tables / groups]);
    }
    for (unsigned t = 0; t < tables; ++t) fit_lengths(counts[t], alphabet, coding.lengths[t]);
  } else if (start == Start::one_table) {
    for (std::size_t group = 0; group < groups; ++group) tallies.add_to(group, counts[0]);
    fit_lengths(counts[0], alphabet, coding.lengths[0]);
    unsigned flat = 1;
    while ((1U << flat) < alphabet) ++flat;
    for (unsigned t = 1; t < tables; ++t) coding.lengths[t].fill(static_cast<std::uint8_t>(flat));
  } else {
    Counts total{};
    for (std::size_t group = 0; group < groups; ++group) tallies.add_to(group, total);
    unsigned symbol = 0;
    std::size_t left = tallies.symbols();
    for (unsigned t = 0; t < tables; ++t) {
      const std::size_t share = left / (tables - t);
      const unsigned first = symbol;
      std::size_t taken = 0;
      while (symbol < alphabet && (symbol == first || taken < share) && alphabet - symbol > tables - t - 1) {
        taken += total[symbol++];
      }
      if (t + 1 == tables) symbol = alphabet;
      left -= std::min(left, taken);
      for (unsigned s = 0; s < alphabet; ++s) coding.lengths[t][s] = s >= first && s < symbol ? 0 : 15;
    }
  }
  // The first round only turns the start into real tables; each later one is measured, and
  // the rounds stop after two in a row bring no gain. Tables that come out of a measured
  // round as they went in would only repeat it: the rounds stop there too.
  const unsigned fitted = start == Start::one_table ? 1 : tables;
  Coding best;
  unsigned idle = 0;
  // The counts follow the selectors, which start all on the first table.
  counts = {};
  for (std::size_t group = 0; group < groups; ++group) tallies.add_to(group, counts[0]);
  std::fill(coding.selectors.begin(), coding.selectors.end(), std::uint8_t{0});
  std::array<CodeLengths, max_tables> measured{};
  for (unsigned round = 0; round <= max_rounds && idle < 2; ++round) {
    if (round > 1 && coding.lengths == measured) break;
    measured = coding.lengths;
    measure(tallies, alphabet, coding, &counts);
    if (round > 0) {
      if (best.tables == 0 || coding.bits < best.bits) {
        best = coding;
        idle = 0;
      } else {
        ++idle;
      }
    }
    for (unsigned t = 0; t < fitted; ++t) fit_lengths(counts[t], alphabet, coding.lengths[t]);
  }
  // Last, the tables are smoothed for the groups they were given, and the groups choose again.
  counts = {};
  for (std::size_t group = 0; group < groups; ++group) {
    tallies.add_to(group, counts[best.selectors[group]]);
  }
  coding = best;
  for (unsigned t = 0; t < fitted; ++t) smooth_lengths(counts[t], alphabet, coding.lengths[t]);
  measure(tallies, alphabet, coding, nullptr);
  if (coding.bits < best.bits) best = std::move(coding);
  return best;
}

}  // namespace

Coding choose_coding(const std::vector<Symbol>& symbols, unsigned alphabet) {
  constexpr std::size_t sample_groups = 2000;
  const std::size_t groups = group_count(symbols);
  const std::size_t stride = std::max<std::size_t>(1, groups / sample_groups);
  std::vector<Symbol> sample;
  if (stride > 1) {
    for (std::size_t group = 0; group < groups; group += stride) {
      const std::span<const Symbol> members = group_of(symbols, group);
      sample.insert(sample.end(), members.begin(), members.end());
    }
  }
  const GroupTallies trial_tallies(stride > 1 ? sample : symbols);
  const auto scaled = [&](const Coding& coding) { return (coding.bits - coding.table_bits) * stride + coding.table_bits; };

  Coding best;
  Start best_start = Start::block_parts;
  for (unsigned tables = max_tables; tables >= min_tables; --tables) {
    Coding fitted;
    Start fitted_start = Start::block_parts;
    for (const Start start : {Start::block_parts, Start::symbol_ranges}) {
      Coding coding = fit_coding(trial_tallies, alphabet, tables, start);
      if (fitted.tables == 0 || scaled(coding) < scaled(fitted)) {
        fitted = std::move(coding);
        fitted_start = start;
      }
    }
    if (best.tables != 0 && scaled(fitted) >= scaled(best)) break;
    best = std::move(fitted);
    best_start = fitted_start;
  }
  Coding single = fit_coding(trial_tallies, alphabet, min_tables, Start::one_table);
  if (scaled(single) < scaled(best)) {
    best = std::move(single);
    best_start = Start::one_table;
  }
  return stride > 1 ? fit_coding(GroupTallies(symbols), alphabet, best.tables, best_start) : best;
}

}  // namespace bzip2::detail
