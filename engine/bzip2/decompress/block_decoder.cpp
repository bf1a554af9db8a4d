#include "block_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/format.hpp"

namespace deltaforge::detail {
namespace {

using bzip2_format::block_magic;
using bzip2_format::group_size;
using bzip2_format::max_alphabet;
using bzip2_format::max_tables;
using bzip2_format::min_tables;

constexpr unsigned max_code_length = 20;
constexpr unsigned fast_bits = 10;
constexpr std::uint32_t max_selectors = 18002;  // 900 000 / 50, and a little slack

// ---- CRC ------------------------------------------------------------------------------
// bzip2's CRC-32 runs most significant bit first. Feeding a byte is linear in the state,
// so feeding n copies of one byte is L^n(state) ^ crc_of_n_copies_from_zero, and both parts
// can come from tables for n = 1, 2, 4, ... 128. Long runs of one byte, the bulk of a
// patch's difference stream, then cost a few lookups instead of one per byte.
struct CrcTables {
  std::array<std::uint32_t, 256> byte{};
  // shift[k][p][v]: L^(2^k) applied to byte v at position p (0 = most significant).
  std::array<std::array<std::array<std::uint32_t, 256>, 4>, 8> shift{};
  // fill[k][c]: the state after 2^k copies of c fed from zero.
  std::array<std::array<std::uint32_t, 256>, 8> fill{};

  CrcTables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t crc = i << 24;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000U) != 0 ? (crc << 1) ^ 0x04C11DB7U : crc << 1;
      byte[i] = crc;
    }
    for (unsigned k = 0; k < 8; ++k) {
      const unsigned times = 1U << k;
      for (unsigned p = 0; p < 4; ++p) {
        for (std::uint32_t v = 0; v < 256; ++v) {
          std::uint32_t state = v << (8 * (3 - p));
          for (unsigned t = 0; t < times; ++t) state = feed(state, 0);
          shift[k][p][v] = state;
        }
      }
      for (std::uint32_t c = 0; c < 256; ++c) {
        std::uint32_t state = 0;
        for (unsigned t = 0; t < times; ++t) state = feed(state, static_cast<std::uint8_t>(c));
        fill[k][c] = state;
      }
    }
  }

  std::uint32_t feed(std::uint32_t state, std::uint8_t value) const {
    return (state << 8) ^ byte[(state >> 24) ^ value];
  }

  std::uint32_t feed_copies(std::uint32_t state, std::uint8_t value, std::size_t count) const {
    if (count < 8) {
      for (; count > 0; --count) state = feed(state, value);
      return state;
    }
    for (unsigned k = 0; k < 8; ++k) {
      if ((count >> k & 1U) == 0) continue;
      const auto& table = shift[k];
      state = table[0][state >> 24] ^ table[1][(state >> 16) & 0xFF] ^ table[2][(state >> 8) & 0xFF] ^
              table[3][state & 0xFF] ^ fill[k][value];
    }
    return state;
  }
};

const CrcTables& crc_tables() {
  static const CrcTables tables;
  return tables;
}

// ---- bits -----------------------------------------------------------------------------
// Most significant bit first. Bits past the end of the data read as zero; the caller checks
// that the block ended exactly where it should, so over-reading is caught there.
class BitSource {
 public:
  BitSource(ByteView data, std::uint64_t from_bit) : data_(data), next_byte_(from_bit >> 3), position_(from_bit) {
    refill();
    const auto skip = static_cast<unsigned>(from_bit & 7);
    buffer_ <<= skip;
    count_ -= skip;
  }

  std::uint32_t peek(unsigned n) {
    if (count_ < n) refill();
    return static_cast<std::uint32_t>(buffer_ >> (64 - n));
  }

  void skip(unsigned n) {
    buffer_ <<= n;
    count_ -= n;
    position_ += n;
  }

  std::uint32_t take(unsigned n) {
    const std::uint32_t value = peek(n);
    skip(n);
    return value;
  }

  bool bit() { return take(1) != 0; }

  std::uint64_t position() const { return position_; }

 private:
  void refill() {
    while (count_ <= 56) {
      const std::uint64_t value = next_byte_ < data_.size() ? data_[static_cast<std::size_t>(next_byte_)] : 0U;
      ++next_byte_;
      buffer_ |= value << (56 - count_);
      count_ += 8;
    }
  }

  ByteView data_;
  std::uint64_t next_byte_;
  std::uint64_t position_;
  std::uint64_t buffer_ = 0;
  unsigned count_ = 0;
};

// ---- Huffman --------------------------------------------------------------------------
// Canonical codes, assigned by length and then by symbol, as bzip2 assigns them.
class HuffmanTable {
 public:
  // False for lengths that do not form a prefix code.
  bool build(const std::array<std::uint8_t, max_alphabet>& lengths, unsigned alphabet) {
    fast_.fill(0);
    std::uint32_t code = 0;
    unsigned index = 0;
    max_length_ = 0;
    for (unsigned length = 1; length <= max_code_length; ++length) {
      first_code_[length] = code;
      first_index_[length] = index;
      for (unsigned s = 0; s < alphabet; ++s) {
        if (lengths[s] != length) continue;
        if (code >= (1U << length)) return false;  // more codes than this length can hold
        symbols_[index++] = static_cast<std::uint16_t>(s);
        if (length <= fast_bits) {
          const unsigned spread = fast_bits - length;
          const std::uint32_t from = code << spread;
          for (std::uint32_t i = 0; i < (1U << spread); ++i) {
            fast_[from + i] = static_cast<std::uint16_t>(length << 9 | s);
          }
        }
        ++code;
      }
      end_code_[length] = code;
      if (code > first_code_[length]) max_length_ = length;
      code <<= 1;
    }
    return true;
  }

  // The next symbol, or -1 for bits that are no code.
  int decode(BitSource& bits) const {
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

}  // namespace

std::uint32_t runs_crc(ByteView runs, std::uint64_t& size) {
  const CrcTables& crc = crc_tables();
  std::uint32_t state = 0xFFFFFFFFU;
  std::uint64_t total = 0;
  std::uint8_t previous = 0;
  unsigned same = 0;
  for (const std::uint8_t code : runs) {
    if (same == 4) {  // after four equal bytes, a count of further copies
      state = crc.feed_copies(state, previous, code);
      total += code;
      same = 0;
      continue;
    }
    same = same > 0 && code == previous ? same + 1 : 1;
    previous = code;
    state = crc.feed(state, code);
    ++total;
  }
  size = total;
  return ~state;
}

namespace {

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

bool read_tables(BitSource& bits, std::uint64_t to_bit, BlockTables& block) {
  auto past_end = [&] { return bits.position() > to_bit; };
  const std::uint64_t magic = std::uint64_t{bits.take(24)} << 24 | bits.take(24);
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
  std::array<std::uint8_t, max_tables> order{0, 1, 2, 3, 4, 5};
  for (auto& selector : block.selectors) {
    unsigned index = 0;
    while (bits.bit()) {
      if (++index >= groups) return false;
    }
    const std::uint8_t table = order[index];
    std::copy_backward(order.begin(), order.begin() + index, order.begin() + index + 1);
    order[0] = table;
    selector = table;
    if (past_end()) return false;
  }

  // Code lengths, each a step up or down from the one before.
  for (unsigned t = 0; t < groups; ++t) {
    std::array<std::uint8_t, max_alphabet> lengths{};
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
std::size_t read_symbols(BitSource& bits, std::uint64_t to_bit, const BlockTables& block, std::size_t max_block,
                         std::uint32_t* links, std::array<std::uint32_t, 256>& counts) {
  const unsigned end_of_block = block.used + 1;
  std::array<std::uint8_t, 256> front{};
  std::copy_n(block.in_use.begin(), block.used, front.begin());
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
    if (symbol <= 1) {
      // RUNA and RUNB spell a repeat count of the front byte in bijective base 2.
      std::uint64_t repeat = 0;
      std::uint64_t weight = 1;
      do {
        repeat += weight << symbol;
        weight <<= 1;
        if (weight >= (std::uint64_t{2} << 20)) return 0;
        symbol = next_symbol();
      } while (symbol == 0 || symbol == 1);
      if (repeat > max_block - filled) return 0;
      const std::uint8_t value = front[0];
      counts[value] += static_cast<std::uint32_t>(repeat);
      std::fill_n(links + filled, repeat, value);
      filled += static_cast<std::size_t>(repeat);
      continue;
    }
    if (filled >= max_block) return 0;
    const auto index = static_cast<unsigned>(symbol - 1);
    const std::uint8_t value = front[index];
    std::memmove(front.data() + 1, front.data(), index);
    front[0] = value;
    ++counts[value];
    links[filled++] = value;
    symbol = next_symbol();
  }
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
  text.resize(filled);
  std::uint32_t at = links[origin] >> 8;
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
  BitSource bits(stream, from_bit);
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

void RunExpander::reset(const Bytes& runs) {
  next_ = runs.data();
  end_ = runs.data() + runs.size();
  same_ = 0;
  repeat_left_ = 0;
}

void RunExpander::expand(std::uint8_t* out, std::size_t count) {
  while (count > 0) {
    if (repeat_left_ > 0) {
      const std::size_t step = std::min(count, repeat_left_);
      std::memset(out, repeat_byte_, step);
      out += step;
      count -= step;
      repeat_left_ -= step;
      continue;
    }
    if (next_ == end_) return;  // only when asked past the block, which callers never do
    const std::uint8_t value = *next_++;
    if (same_ == 4) {
      repeat_byte_ = last_;
      repeat_left_ = value;
      same_ = 0;
      continue;
    }
    same_ = same_ > 0 && value == last_ ? same_ + 1 : 1;
    last_ = value;
    *out++ = value;
    --count;
  }
}

}  // namespace deltaforge::detail
