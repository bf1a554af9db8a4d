#include "block_index.hpp"

#include <algorithm>
#include <array>

#include "parallel.hpp"

namespace deltaforge::detail {

namespace {

constexpr std::size_t quarter = BlockIndex::block_size / 4;

constexpr std::uint64_t power_of(std::uint64_t base, std::size_t exponent) {
  std::uint64_t power = 1;
  for (std::size_t i = 0; i < exponent; ++i) power *= base;
  return power;
}

}  // namespace

std::uint64_t BlockIndex::hash_of(const std::uint8_t* window) {
  // The polynomial in four quarters, each worked out on its own and then shifted into place
  // by the power of the multiplier it stands at: the same value as one pass over the bytes,
  // with four chains of multiplications in flight instead of one.
  std::array<std::uint64_t, 4> parts{};
  for (std::size_t i = 0; i < quarter; ++i) {
    for (std::size_t part = 0; part < 4; ++part) parts[part] = parts[part] * multiplier + window[part * quarter + i];
  }
  constexpr std::uint64_t step = power_of(multiplier, quarter);
  return ((parts[0] * step + parts[1]) * step + parts[2]) * step + parts[3];
}

BlockIndex::BlockIndex(ByteView old_data, unsigned threads) {
  const std::size_t blocks = std::min<std::size_t>(old_data.size() / block_size, no_block - 1);
  if (blocks == 0) return;
  unsigned bits = 4;
  // At least a third of the slots stay empty, which keeps probe sequences short; the bit
  // table in front turns away most lookups that would find nothing.
  while ((std::size_t{1} << bits) < blocks + blocks / 2) ++bits;
  shift_ = 64 - bits;
  slots_.assign(std::size_t{1} << bits, 0);
  next_.assign(blocks, no_block);
  const std::size_t mask = slots_.size() - 1;
  filter_shift_ = 64 - (bits + 1);
  filter_.assign((std::size_t{1} << (bits + 1)) / 64 + 1, 0);

  // Hashing is most of the work and runs on all threads, a batch at a time so that the
  // hashes in hand stay a few MB whatever the file's size; inserting them is quick.
  constexpr std::size_t batch = std::size_t{1} << 16;
  constexpr std::size_t share = std::size_t{1} << 14;
  std::vector<std::uint64_t> hashes(std::min(blocks, batch));
  // Last block first, each pushed in front of its chain: chains come out in file order.
  for (std::size_t end = blocks; end > 0;) {
    const std::size_t begin = end - std::min(end, batch);
    parallel_for((end - begin + share - 1) / share, threads, [&](std::size_t part) {
      const std::size_t from = begin + part * share;
      const std::size_t to = std::min(end, from + share);
      for (std::size_t block = from; block < to; ++block) hashes[block - begin] = hash_of(old_data.data() + block * block_size);
    });
    // Each insertion lands in a random slot of a table far larger than the cache: the slot
    // a few insertions ahead is fetched while this one is made.
    constexpr std::size_t ahead = 16;
    for (std::size_t block = end; block-- > begin;) {
      if (block >= begin + ahead) {
        const std::uint64_t later = hashes[block - ahead - begin];
        __builtin_prefetch(&slots_[slot_of(later)], 1);
        const std::size_t later_bit = filter_bit(later);
        __builtin_prefetch(&filter_[later_bit >> 6], 1);
      }
      const std::uint64_t hash = hashes[block - begin];
      const std::size_t bit = filter_bit(hash);
      filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
      const std::uint64_t tag = hash >> 32;
      for (std::size_t slot = slot_of(hash);; slot = (slot + 1) & mask) {
        if (slots_[slot] == 0 || (slots_[slot] >> 32) == tag) {
          if (slots_[slot] != 0) next_[block] = static_cast<std::uint32_t>(slots_[slot]) - 1;
          slots_[slot] = (tag << 32) | (block + 1);
          break;
        }
      }
    }
    end = begin;
  }
}

}  // namespace deltaforge::detail
