#include "block_index.hpp"

#include <algorithm>

#include "parallel.hpp"

namespace deltaforge::detail {

std::uint64_t BlockIndex::hash_of(const std::uint8_t* window) {
  std::uint64_t hash = 0;
  for (std::size_t i = 0; i < block_size; ++i) hash = hash * multiplier + window[i];
  return hash;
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
    for (std::size_t block = end; block-- > begin;) {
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
