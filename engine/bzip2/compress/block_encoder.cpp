#include "block_encoder.hpp"

#include <divsufsort.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <span>
#include <stdexcept>
#include <vector>

#include "common/huffman.hpp"
#include "common/move_to_front.hpp"

namespace deltaforge::detail {
namespace {

using bzip2_format::block_magic;
using bzip2_format::group_size;
using bzip2_format::max_alphabet;
using bzip2_format::max_tables;
using bzip2_format::min_tables;
// Our own limit on code lengths, below the format's: bzip2 itself writes at most 17 bits, and
// so do we. It also keeps a group's cost within one lane of assign_groups' packed sums.
constexpr unsigned longest_code = 17;
static_assert(longest_code <= bzip2_format::max_code_length);
// At most this many rounds of choosing a table for each group and fitting the tables to
// their groups.
constexpr unsigned max_rounds = 16;

using Symbol = std::uint16_t;
using Lengths = CodeLengths;
using Counts = std::array<std::uint32_t, max_alphabet>;

// The block's last column, and the row where its text starts.
struct Transformed {
  Bytes last;
  std::uint32_t origin = 0;
};

// Where the smallest rotation of `text` starts: Duval's factorisation into Lyndon words,
// run over the text followed by itself.
std::size_t smallest_rotation(ByteView text) {
  const std::size_t n = text.size();
  const auto at = [&](std::size_t i) { return text[i < n ? i : i - n]; };
  std::size_t i = 0;
  std::size_t start = 0;
  while (i < n) {
    start = i;
    std::size_t j = i + 1;
    std::size_t k = i;
    while (j < 2 * n && at(k) <= at(j)) {
      k = at(k) < at(j) ? i : k + 1;
      ++j;
    }
    while (i <= k) i += j - k;
  }
  return start;
}

// bzip2 sorts the block's rotations. Turned to start at its smallest rotation, the block is
// a Lyndon word or a power of one. A Lyndon word's rotations sort as its suffixes do, a
// suffix sorting before any longer one it begins, which is how a suffix sort orders them;
// and the rotations of a power are those of its root, each repeated, so the root's sorted
// suffixes give every row, each as many times as the root repeats.
Transformed transform(ByteView runs) {
  const std::size_t n = runs.size();
  const std::size_t shift = smallest_rotation(runs);
  Bytes word(n);
  std::rotate_copy(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(shift), runs.end(), word.begin());

  // The root: the first factor of the word's Lyndon factorisation, which covers the word.
  std::size_t j = 1;
  std::size_t k = 0;
  while (j < n && word[k] <= word[j]) {
    k = word[k] < word[j] ? 0 : k + 1;
    ++j;
  }
  const std::size_t root = j - k;
  if (j != n || n % root != 0 || !std::equal(word.begin() + static_cast<std::ptrdiff_t>(root), word.end(), word.begin())) {
    throw std::logic_error("bzip2 block: smallest rotation is no power of a Lyndon word");
  }
  const std::size_t repeats = n / root;

  std::vector<saidx_t> order(root);
  if (divsufsort(word.data(), order.data(), static_cast<saidx_t>(root)) != 0) throw std::bad_alloc();
  // The block itself is the word's rotation by n - shift; its row is the first of its run.
  const std::size_t text_rotation = (n - shift) % n % root;
  Transformed result;
  result.last.resize(n);
  auto out = result.last.begin();
  for (std::size_t row = 0; row < root; ++row) {
    const auto start = static_cast<std::size_t>(order[row]);
    if (start == text_rotation) result.origin = static_cast<std::uint32_t>(row * repeats);
    out = std::fill_n(out, repeats, word[(start + root - 1) % root]);
  }
  return result;
}

// The last column as bzip2 codes it: byte values renumbered densely in order of value, each
// byte replaced by its place in a move-to-front list, runs of place 0 written in bijective
// base 2 with two symbols (RUNA = 0 is a digit 1, RUNB = 1 a digit 2, lowest digit first),
// any other place p as p + 1, and an end-of-block symbol after the rest.
struct Symbols {
  std::vector<Symbol> values;
  std::array<bool, 256> in_use{};
  unsigned alphabet = 0;
};

Symbols to_symbols(const Bytes& last) {
  Symbols symbols;
  for (const std::uint8_t byte : last) symbols.in_use[byte] = true;
  std::array<std::uint8_t, 256> dense{};
  unsigned used = 0;
  for (unsigned value = 0; value < 256; ++value) {
    if (symbols.in_use[value]) dense[value] = static_cast<std::uint8_t>(used++);
  }
  symbols.alphabet = used + 2;

  MoveToFront<256> front(used);
  auto& out = symbols.values;
  out.reserve(last.size() + 1);
  std::size_t run = 0;
  const auto flush_run = [&] {
    while (run > 0) {
      if ((run & 1U) != 0) {
        out.push_back(bzip2_format::run_a);
        run = (run - 1) / 2;
      } else {
        out.push_back(bzip2_format::run_b);
        run = (run - 2) / 2;
      }
    }
  };
  for (const std::uint8_t byte : last) {
    const std::uint8_t value = dense[byte];
    if (front.front() == value) {
      ++run;
      continue;
    }
    flush_run();
    out.push_back(static_cast<Symbol>(front.encode(value) + 1));
  }
  flush_run();
  out.push_back(static_cast<Symbol>(used + 1));
  return symbols;
}

// Huffman code lengths for `counts`, at most longest_code long. Every symbol gets a code,
// the unseen ones as if seen once. Where the tree grows too deep, the counts are flattened
// and the tree built again.
void fit_lengths(const Counts& counts, unsigned alphabet, Lengths& lengths) {
  // A tree over the alphabet (at least three symbols) has alphabet - 1 joined nodes.
  const std::size_t nodes = std::size_t{alphabet} + (alphabet - 1U);
  std::vector<std::uint64_t> weight(nodes);
  std::vector<std::uint32_t> parent(nodes);
  std::vector<std::uint8_t> depth(nodes);
  std::vector<std::uint32_t> leaves(alphabet);
  for (unsigned s = 0; s < alphabet; ++s) weight[s] = std::max<std::uint64_t>(counts[s], 1);
  for (;;) {
    std::iota(leaves.begin(), leaves.end(), 0U);
    std::stable_sort(leaves.begin(), leaves.end(), [&](std::uint32_t a, std::uint32_t b) { return weight[a] < weight[b]; });
    // Two queues: leaves by weight, and joined nodes, which come out in order of weight.
    std::size_t next_leaf = 0;
    std::size_t next_joined = alphabet;
    const auto lightest = [&](std::size_t made) -> std::uint32_t {
      if (next_leaf < alphabet && (next_joined == made || weight[leaves[next_leaf]] <= weight[next_joined])) {
        return leaves[next_leaf++];
      }
      return static_cast<std::uint32_t>(next_joined++);
    };
    for (std::size_t made = alphabet; made < nodes; ++made) {
      const std::uint32_t a = lightest(made);
      const std::uint32_t b = lightest(made);
      weight[made] = weight[a] + weight[b];
      parent[a] = static_cast<std::uint32_t>(made);
      parent[b] = static_cast<std::uint32_t>(made);
    }
    // A node's parent is made after it: walking down from the root settles parents first.
    depth[nodes - 1] = 0;
    unsigned deepest = 0;
    for (std::size_t node = nodes - 1; node-- > 0;) {
      depth[node] = static_cast<std::uint8_t>(std::min(depth[parent[node]] + 1, 255));
      if (node < alphabet) deepest = std::max<unsigned>(deepest, depth[node]);
    }
    if (deepest <= longest_code) break;
    for (unsigned s = 0; s < alphabet; ++s) weight[s] = weight[s] / 2 + 1;
  }
  for (unsigned s = 0; s < alphabet; ++s) lengths[s] = depth[s];
}

// Huffman lengths spend the fewest bits on the symbols, but a table is sent as steps from
// each length to the next, two bits a step: a length moved one step nearer its neighbours
// can save more in the table than it costs in the symbols, the more so for symbols seldom
// or never seen. Moves lengths one step at a time while that pays, keeping a prefix code.
void smooth_lengths(const Counts& counts, unsigned alphabet, Lengths& lengths) {
  constexpr std::uint32_t whole = 1U << longest_code;
  std::uint32_t space = 0;
  for (unsigned s = 0; s < alphabet; ++s) space += whole >> lengths[s];
  // The table bits of the steps into and out of `s`, were its length `length`. The first
  // length is sent as it is, with no step into it.
  const auto step_bits = [&](unsigned s, int length) {
    int bits = s == 0 ? 0 : 2 * std::abs(length - lengths[s - 1]);
    if (s + 1 < alphabet) bits += 2 * std::abs(lengths[s + 1] - length);
    return static_cast<std::int64_t>(bits);
  };
  constexpr unsigned max_passes = 8;
  bool moved = true;
  for (unsigned pass = 0; pass < max_passes && moved; ++pass) {
    moved = false;
    for (unsigned s = 0; s < alphabet; ++s) {
      for (const int step : {1, -1}) {
        const int length = lengths[s];
        const int next = length + step;
        if (next < 1 || next > static_cast<int>(longest_code)) continue;
        const std::uint32_t next_space = space - (whole >> length) + (whole >> next);
        if (next_space > whole) continue;
        const std::int64_t gain = static_cast<std::int64_t>(counts[s]) * (length - next) + step_bits(s, length) -
                                  step_bits(s, next);
        if (gain <= 0) continue;
        lengths[s] = static_cast<std::uint8_t>(next);
        space = next_space;
        moved = true;
      }
    }
  }
}

// How the symbols are coded: how many tables, which table codes each group of symbols, and
// each table's code lengths. What the choice costs: `bits` in all, of which `table_bits`
// send the tables.
struct Coding {
  unsigned tables = 0;
  std::vector<std::uint8_t> selectors;
  std::array<Lengths, max_tables> lengths{};
  std::uint64_t bits = 0;
  std::uint64_t table_bits = 0;
};

std::size_t group_count(const std::vector<Symbol>& symbols) { return (symbols.size() + group_size - 1) / group_size; }

// The symbols one table choice covers: group_size of them, fewer in the last group.
std::span<const Symbol> group_of(const std::vector<Symbol>& symbols, std::size_t group) {
  const std::size_t from = group * group_size;
  return std::span<const Symbol>(symbols).subspan(from, std::min(group_size, symbols.size() - from));
}

// Selectors are sent as places in a move-to-front list of the tables.
using TableOrder = MoveToFront<max_tables>;

std::uint64_t table_bits(const Lengths& lengths, unsigned alphabet) {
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

// Assigns each group the table that codes it in the fewest bits, its selector's bits counted
// (a table further down the move-to-front list costs a bit more per place), and returns the
// data bits; with `counts`, also tallies each table's symbols over the groups it was given.
std::uint64_t assign_groups(const std::vector<Symbol>& symbols, Coding& coding,
                            std::array<Counts, max_tables>* counts) {
  // A symbol's lengths in all tables side by side, 10 bits each: a group's 50 symbols sum
  // to at most 50 * 17 bits per table, so one addition per symbol costs every table at once.
  constexpr unsigned lane = 10;
  static_assert(group_size * longest_code < (1U << lane) && lane * max_tables <= 64);
  std::array<std::uint64_t, max_alphabet> packed{};
  for (unsigned t = 0; t < coding.tables; ++t) {
    for (unsigned s = 0; s < max_alphabet; ++s) packed[s] |= std::uint64_t{coding.lengths[t][s]} << (lane * t);
  }
  std::uint64_t total = 0;
  TableOrder order(max_tables);
  for (std::size_t group = 0; group < coding.selectors.size(); ++group) {
    const std::span<const Symbol> members = group_of(symbols, group);
    std::uint64_t sums = 0;
    for (const Symbol symbol : members) sums += packed[symbol];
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
    coding.selectors[group] = best;
    total += data_bits(best);
    if (counts != nullptr) {
      for (const Symbol symbol : members) ++(*counts)[best][symbol];
    }
  }
  return total;
}

// Assigns the groups their tables (see assign_groups) and sets what the coding then costs.
void measure(const std::vector<Symbol>& symbols, unsigned alphabet, Coding& coding,
             std::array<Counts, max_tables>* counts) {
  coding.bits = assign_groups(symbols, coding, counts);
  coding.table_bits = 0;
  for (unsigned t = 0; t < coding.tables; ++t) coding.table_bits += table_bits(coding.lengths[t], alphabet);
  coding.bits += selector_bits(coding.selectors) + coding.table_bits;
}

// Ways to start the tables: from stretches of the block (the block cut in equal parts), or
// from ranges of symbols (the alphabet cut in parts of about equal use, each table cheap on
// its own part). Then the groups choose their tables and the tables fit their groups, a few
// rounds. A small block may do best with one table fitted to all of it: a block must send
// at least two, so the second is then the cheapest to send, every code one length.
enum class Start { stretches, symbol_ranges, one_table };

Coding fit_coding(const std::vector<Symbol>& symbols, unsigned alphabet, unsigned tables, Start start) {
  Coding coding;
  coding.tables = tables;
  const std::size_t groups = group_count(symbols);
  coding.selectors.resize(groups);
  std::array<Counts, max_tables> counts{};
  if (start == Start::stretches) {
    for (std::size_t group = 0; group < groups; ++group) {
      for (const Symbol symbol : group_of(symbols, group)) ++counts[group * tables / groups][symbol];
    }
    for (unsigned t = 0; t < tables; ++t) fit_lengths(counts[t], alphabet, coding.lengths[t]);
  } else if (start == Start::one_table) {
    for (const Symbol symbol : symbols) ++counts[0][symbol];
    fit_lengths(counts[0], alphabet, coding.lengths[0]);
    unsigned flat = 1;
    while ((1U << flat) < alphabet) ++flat;
    for (unsigned t = 1; t < tables; ++t) coding.lengths[t].fill(static_cast<std::uint8_t>(flat));
  } else {
    Counts total{};
    for (const Symbol symbol : symbols) ++total[symbol];
    unsigned symbol = 0;
    std::size_t left = symbols.size();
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
  // the rounds stop after two in a row bring no gain.
  const unsigned fitted = start == Start::one_table ? 1 : tables;
  Coding best;
  unsigned idle = 0;
  for (unsigned round = 0; round <= max_rounds && idle < 2; ++round) {
    counts = {};
    measure(symbols, alphabet, coding, &counts);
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
    for (const Symbol symbol : group_of(symbols, group)) ++counts[best.selectors[group]][symbol];
  }
  coding = best;
  for (unsigned t = 0; t < fitted; ++t) smooth_lengths(counts[t], alphabet, coding.lengths[t]);
  measure(symbols, alphabet, coding, nullptr);
  if (coding.bits < best.bits) best = std::move(coding);
  return best;
}

// Tries table counts from the most down, each with both starts, until fewer tables stop
// paying: more tables fit the symbols better but cost more to send; then one table alone.
// In a large block the trials look at an even sample of its groups, the costs scaled up to
// the whole block, and only the choice is fitted to every group.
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
  const std::vector<Symbol>& trial_symbols = stride > 1 ? sample : symbols;
  const auto scaled = [&](const Coding& coding) { return (coding.bits - coding.table_bits) * stride + coding.table_bits; };

  Coding best;
  Start best_start = Start::stretches;
  for (unsigned tables = max_tables; tables >= min_tables; --tables) {
    Coding fitted;
    Start fitted_start = Start::stretches;
    for (const Start start : {Start::stretches, Start::symbol_ranges}) {
      Coding coding = fit_coding(trial_symbols, alphabet, tables, start);
      if (fitted.tables == 0 || scaled(coding) < scaled(fitted)) {
        fitted = std::move(coding);
        fitted_start = start;
      }
    }
    if (best.tables != 0 && scaled(fitted) >= scaled(best)) break;
    best = std::move(fitted);
    best_start = fitted_start;
  }
  Coding single = fit_coding(trial_symbols, alphabet, min_tables, Start::one_table);
  if (scaled(single) < scaled(best)) {
    best = std::move(single);
    best_start = Start::one_table;
  }
  return stride > 1 ? fit_coding(symbols, alphabet, best.tables, best_start) : best;
}

void write_block(const Symbols& symbols, const Coding& coding, std::uint32_t origin, std::uint32_t crc,
                 BitWriter& out) {
  out.put48(block_magic);
  out.put(crc, 32);
  out.put(0, 1);  // not randomised
  out.put(origin, 24);

  // The byte values in use: which of the 16 ranges of 16 hold any, then each such range.
  std::uint32_t ranges = 0;
  for (unsigned range = 0; range < 16; ++range) {
    for (unsigned i = 0; i < 16; ++i) {
      if (symbols.in_use[range * 16 + i]) ranges |= 1U << (15 - range);
    }
  }
  out.put(ranges, 16);
  for (unsigned range = 0; range < 16; ++range) {
    if ((ranges >> (15 - range) & 1U) == 0) continue;
    std::uint32_t present = 0;
    for (unsigned i = 0; i < 16; ++i) {
      if (symbols.in_use[range * 16 + i]) present |= 1U << (15 - i);
    }
    out.put(present, 16);
  }

  out.put(coding.tables, 3);
  out.put(static_cast<std::uint32_t>(coding.selectors.size()), 15);
  TableOrder order(max_tables);
  for (const std::uint8_t table : coding.selectors) {
    const auto place = static_cast<unsigned>(order.encode(table));
    out.put((1U << (place + 1)) - 2, place + 1);  // `place` ones, then a zero
  }

  // Each length as steps from the one before: 10 is up one, 11 down one, 0 ends a symbol.
  std::array<std::array<std::uint32_t, max_alphabet>, max_tables> codes{};
  for (unsigned t = 0; t < coding.tables; ++t) {
    const Lengths& lengths = coding.lengths[t];
    unsigned current = lengths[0];
    out.put(current, 5);
    for (unsigned s = 0; s < symbols.alphabet; ++s) {
      for (; current < lengths[s]; ++current) out.put(2, 2);
      for (; current > lengths[s]; --current) out.put(3, 2);
      out.put(0, 1);
    }
    assign_canonical_codes(lengths, symbols.alphabet,
                           [&](unsigned symbol, unsigned, std::uint32_t code) { codes[t][symbol] = code; });
  }

  for (std::size_t group = 0; group < coding.selectors.size(); ++group) {
    const unsigned t = coding.selectors[group];
    for (const Symbol symbol : group_of(symbols.values, group)) out.put(codes[t][symbol], coding.lengths[t][symbol]);
  }
}

}  // namespace

void encode_block(ByteView runs, std::uint32_t crc, BitWriter& out) {
  if (runs.empty() || runs.size() > bzip2_format::max_block_runs) throw std::length_error("bzip2 block size out of range");
  Transformed transformed = transform(runs);
  const Symbols symbols = to_symbols(transformed.last);
  Bytes().swap(transformed.last);
  write_block(symbols, choose_coding(symbols.values, symbols.alphabet), transformed.origin, crc, out);
}

}  // namespace deltaforge::detail
