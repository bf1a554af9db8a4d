#include "block_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "common/bit_io.hpp"
#include "common/crc.hpp"
#include "common/format.hpp"
#include "common/huffman.hpp"
#include "common/move_to_front.hpp"

namespace bzip2::detail {
namespace {

using format::block_magic;
using format::group_size;
using format::max_alphabet;
using format::max_code_length;
using format::max_selectors;
using format::max_tables;
using format::min_tables;

// Codes up to this long are found with one lookup; longer ones by length.
constexpr unsigned fast_bits = 10;

// Decodes one table's canonical codes (see huffman.hpp). Invariant once built: codes of each
// length run from first_code_ to end_code_ and name symbols_ from first_index_ on; an empty
// length has first_code_ == end_code_.
class HuffmanTable {
 public:
  // False for lengths that do not form a prefix code.
  bool build(const CodeLengths& lengths, unsigned alphabet) {
    fast_.fill(0);
    first_code_.fill(0);
    end_code_.fill(0);
    unsigned index = 0;
    max_length_ = 0;
    return assign_canonical_codes(lengths, alphabet, [&](unsigned symbol, unsigned length, std::uint32_t code) {
      if (length != max_length_) {  // the first code of its length
        first_code_[length] = code;
        first_index_[length] = index;
        max_length_ = length;
      }
      end_code_[length] = code + 1;
      symbols_[index++] = static_cast<std::uint16_t>(symbol);
      if (length <= fast_bits) {
        const unsigned spread = fast_bits - length;
        const std::uint32_t from = code << spread;
        for (std::uint32_t i = 0; i < (1U << spread); ++i) {
          fast_[from + i] = static_cast<std::uint16_t>(length << 9 | symbol);
        }
      }
    });
  }

  // The next symbol, or -1 for bits that are no code.
  int decode(BitReader& bits) const {
    const std::uint16_t entry = fast_[bits.peek(fast_bits)];
    if (entry != 0) {
      bits.skip(entry >> 9);
      return entry & 0x1FF;
    }
    const std::uint32_t window = bits.peek(max_code_length);
    for (unsigned length = fast_bits + 1; length <= max_length_; ++length) {
      const std::uint32_t code = window >> (max_code_length - length);
      if (code >= first_code_[length] && code < end_code_[length]) {
        bits.skip(length);
        return symbols_[first_index_[length] + (code - first_code_[length])];
      }
    }
    return -1;
  }

 private:
  std::array<std::uint16_t, 1U << fast_bits> fast_{};  // length << 9 | symbol; 0 = longer code
  std::array<std::uint32_t, max_code_length + 1> first_code_{};
  std::array<std::uint32_t, max_code_length + 1> end_code_{};
  std::array<unsigned, max_code_length + 1> first_index_{};
  std::array<std::uint16_t, max_alphabet> symbols_{};
  unsigned max_length_ = 0;
};

// Whether a block's run-length form expands to bytes with the expected CRC; `size` gets
// how many there are.
bool check_runs(const Bytes& runs, std::uint32_t expected_crc, std::uint64_t& size) {
  return runs_crc(runs, size) == expected_crc;
}

// What a block says before its symbols: its CRC, where the text starts, the byte values in
// use, and the Huffman tables with which table codes each group of symbols.
struct BlockTables {
  std::uint32_t expected_crc = 0;
  std::uint32_t origin = 0;
  std::array<std::uint8_t, 256> in_use{};
  unsigned used = 0;
  std::vector<std::uint8_t> selectors;
  std::array<HuffmanTable, max_tables> tables;
};

bool read_tables(BitReader& bits, std::uint64_t to_bit, BlockTables& block) {
  auto past_end = [&] { return bits.position() > to_bit; };
  const std::uint64_t magic = bits.take48();
  if (magic != block_magic) return false;
  block.expected_crc = bits.take(32);
  if (bits.bit()) return false;  // "randomised" blocks of bzip2 0.9.0: left to the plain reader
  block.origin = bits.take(24);

  const std::uint32_t ranges = bits.take(16);
  for (unsigned range = 0; range < 16; ++range) {
    if ((ranges >> (15 - range) & 1U) == 0) continue;
    const std::uint32_t present = bits.take(16);
    for (unsigned i = 0; i < 16; ++i) {
      if ((present >> (15 - i) & 1U) != 0) block.in_use[block.used++] = static_cast<std::uint8_t>(range * 16 + i);
    }
  }
  if (block.used == 0) return false;
  const unsigned alphabet = block.used + 2;

  const unsigned groups = bits.take(3);
  const std::uint32_t selector_count = bits.take(15);
  if (groups < min_tables || groups > max_tables || selector_count < 1 || selector_count > max_selectors) return false;

  // Move-to-front coded in unary.
  block.selectors.resize(selector_count);
  MoveToFront<max_tables> order(max_tables);
  for (auto& selector : block.selectors) {
    unsigned index = 0;
    while (bits.bit()) {
      if (++index >= groups) return false;
    }
    selector = order.decode(index);
    if (past_end()) return false;
  }

  // Code lengths, each a step up or down from the one before.
  for (unsigned t = 0; t < groups; ++t) {
    CodeLengths lengths{};
    unsigned length = bits.take(5);
    for (unsigned s = 0; s < alphabet; ++s) {
      for (;;) {
        if (length < 1 || length > max_code_length || past_end()) return false;
        if (!bits.bit()) break;
        length = bits.bit() ? length - 1 : length + 1;
      }
      lengths[s] = static_cast<std::uint8_t>(length);
    }
    if (!block.tables[t].build(lengths, alphabet)) return false;
  }
  return true;
}

// Huffman, then runs of the front byte, then move-to-front, into the block's bytes in the
// low 8 bits of `links`. Returns how many, or 0 for a fault.
std::size_t read_symbols(BitReader& bits, std::uint64_t to_bit, const BlockTables& block, std::size_t max_block,
                         std::uint32_t* links, std::array<std::uint32_t, 256>& counts) {
  const unsigned end_of_block = block.used + 1;
  MoveToFront<256> front(std::span(block.in_use.data(), block.used));
  std::size_t filled = 0;
  std::size_t selector_index = 0;
  unsigned left_in_group = 0;
  const HuffmanTable* table = nullptr;
  auto next_symbol = [&]() -> int {
    if (left_in_group == 0) {
      if (selector_index >= block.selectors.size() || bits.position() > to_bit) return -1;
      table = &block.tables[block.selectors[selector_index++]];
      left_in_group = group_size;
    }
    --left_in_group;
    return table->decode(bits);
  };

  int symbol = next_symbol();
  for (;;) {
    if (symbol < 0) return 0;
    if (static_cast<unsigned>(symbol) == end_of_block) return filled;
    if (symbol == format::run_a || symbol == format::run_b) {
      // RUNA and RUNB spell a repeat count of the front byte in bijective base 2.
      std::uint64_t repeat = 0;
      std::uint64_t weight = 1;
      do {
        repeat += weight << symbol;
        weight <<= 1;
        if (weight >= (std::uint64_t{2} << 20)) return 0;
        symbol = next_symbol();
      } while (symbol == format::run_a || symbol == format::run_b);
      if (repeat > max_block - filled) return 0;
      const std::uint8_t value = front.front();
      counts[value] += static_cast<std::uint32_t>(repeat);
      std::fill_n(links + filled, repeat, value);
      filled += static_cast<std::size_t>(repeat);
      continue;
    }
    if (filled >= max_block) return 0;
    const std::uint8_t value = front.decode(static_cast<unsigned>(symbol - 1));
    ++counts[value];
    links[filled++] = value;
    symbol = next_symbol();
  }
}

// Undoing the Burrows-Wheeler transform follows a chain of links through the block, each
// read waiting on the one before: over a large block, most of them miss the cache. Sections
// of the text are walked side by side instead, `lanes` at a time, so that their reads overlap.
// Each section starts at a row marked in advance and runs until the next marked row.
constexpr std::size_t lanes = 16;
constexpr std::size_t sections_per_block = 1024;
// Smaller blocks stay in the cache, and are walked in one go.
constexpr std::size_t walk_whole_below = std::size_t{64} << 10;
// The links hold the next row above the low 8 bits, in fewer than 23 bits; the top bit
// marks the first rows of sections.
constexpr std::uint32_t section_mark = 0x80000000U;
constexpr std::uint32_t row_mask = 0x7FFFFFU;

// A section of the text: from row `first` (marked), `length` rows until the marked row
// `next`, which starts the section that follows it. It goes to the text from `at` on.
struct Section {
  std::uint32_t first = 0;
  std::uint32_t next = 0;
  std::uint32_t length = 0;
  std::size_t at = 0;
};

// Walks the links of the given sections, `lanes` of them at a time. step(section, row, link)
// takes the section's next row and that row's link, and says whether the section goes on.
template <typename Step>
void walk_side_by_side(std::span<Section* const> sections, const std::uint32_t* links, Step&& step) {
  std::array<Section*, lanes> walking{};
  std::array<std::uint32_t, lanes> rows{};
  std::size_t active = 0;
  std::size_t started = 0;
  while (active > 0 || started < sections.size()) {
    for (; active < lanes && started < sections.size(); ++active, ++started) {
      walking[active] = sections[started];
      rows[active] = sections[started]->first;
    }
    for (std::size_t lane = 0; lane < active;) {
      const std::uint32_t link = links[rows[lane]];
      if (step(*walking[lane], rows[lane], link)) {
        rows[lane] = (link >> 8) & row_mask;
        ++lane;
      } else {
        --active;
        walking[lane] = walking[active];
        rows[lane] = rows[active];
      }
    }
  }
}

// Puts the text into `text` from row `start` on, section by section, walking them side by
// side: first to learn how long each is and which follows which, then to write each where it
// goes. False, with `links` as they were, where the walk from `start` comes back to it before
// the block's end: the text repeats a shorter one, which a plain walk makes quickly.
bool walk_in_sections(std::uint32_t* links, std::size_t filled, std::uint32_t start, Bytes& text) {
  std::vector<Section> sections;
  sections.reserve(sections_per_block + 1);
  for (std::size_t i = 0; i < sections_per_block; ++i) {
    sections.push_back({static_cast<std::uint32_t>(filled * i / sections_per_block)});
  }
  // The sections stay in order of their first rows.
  const auto first_from = [&](std::uint32_t row) {
    return std::lower_bound(sections.begin(), sections.end(), row,
                            [](const Section& section, std::uint32_t first) { return section.first < first; });
  };
  if (const auto place = first_from(start); place == sections.end() || place->first != start) {
    sections.insert(place, {start});
  }
  for (const Section& section : sections) links[section.first] |= section_mark;
  const auto section_at = [&](std::uint32_t row) { return &*first_from(row); };

  std::vector<Section*> all(sections.size());
  std::transform(sections.begin(), sections.end(), all.begin(), [](Section& section) { return &section; });
  walk_side_by_side(all, links, [](Section& section, std::uint32_t row, std::uint32_t link) {
    if ((link & section_mark) != 0 && section.length > 0) {
      section.next = row;
      return false;
    }
    ++section.length;
    return true;
  });

  // The sections in the text's order, from the one at `start` round to it again.
  std::vector<Section*> in_order;
  std::size_t at = 0;
  Section* const first = section_at(start);
  Section* current = first;
  do {
    current->at = at;
    at += current->length;
    in_order.push_back(current);
    current = section_at(current->next);
  } while (current != first);
  if (at != filled) {
    for (const Section& unmarked : sections) links[unmarked.first] &= ~section_mark;
    return false;
  }

  text.resize(filled);
  std::uint8_t* const out = text.data();
  walk_side_by_side(in_order, links, [out](Section& section, std::uint32_t, std::uint32_t link) {
    if (section.length == 0) return false;
    out[section.at++] = static_cast<std::uint8_t>(link);
    --section.length;
    return true;
  });
  return true;
}

// Undoes the Burrows-Wheeler transform: links each position to the next one in the text,
// then follows the links from the origin.
void undo_transform(std::uint32_t* links, std::size_t filled, const std::array<std::uint32_t, 256>& counts,
                    std::uint32_t origin, Bytes& text) {
  std::array<std::uint32_t, 256> starts{};
  std::uint32_t sum = 0;
  for (unsigned v = 0; v < 256; ++v) {
    starts[v] = sum;
    sum += counts[v];
  }
  for (std::uint32_t i = 0; i < filled; ++i) {
    const auto value = static_cast<std::uint8_t>(links[i]);
    links[starts[value]++] |= i << 8;
  }
  const std::uint32_t start = links[origin] >> 8;
  if (filled >= walk_whole_below && filled <= row_mask && walk_in_sections(links, filled, start, text)) return;
  text.resize(filled);
  std::uint32_t at = start;
  for (std::size_t i = 0; i < filled; ++i) {
    at = links[at];
    text[i] = static_cast<std::uint8_t>(at);
    at >>= 8;
  }
}

}  // namespace

bool decode_block(ByteView stream, std::uint64_t from_bit, std::uint64_t to_bit, std::size_t max_block,
                  BlockScratch& scratch, DecodedBlock& out) {
  if (to_bit <= from_bit || to_bit > std::uint64_t{stream.size()} * 8) return false;
  BitReader bits(stream, from_bit);
  BlockTables block;
  if (!read_tables(bits, to_bit, block)) return false;

  if (scratch.capacity < max_block) {
    scratch.links = std::make_unique_for_overwrite<std::uint32_t[]>(max_block);
    scratch.capacity = max_block;
  }
  std::array<std::uint32_t, 256> counts{};
  const std::size_t filled = read_symbols(bits, to_bit, block, max_block, scratch.links.get(), counts);
  // The block must end exactly where the next begins.
  if (filled == 0 || bits.position() != to_bit || block.origin >= filled) return false;
  undo_transform(scratch.links.get(), filled, counts, block.origin, out.runs);
  out.crc = block.expected_crc;
  return check_runs(out.runs, block.expected_crc, out.size);
}

}  // namespace bzip2::detail
