#include "block_index.hpp"

#include <algorithm>

namespace deltaforge::detail {

std::uint64_t BlockIndex::hash_of(const std::uint8_t* window) {
  std::uint64_t hash = 0;
  for (std::size_t i = 0; i < block_size; ++i) hash = hash * multiplier + window[i];
  return hash;
}

BlockIndex::BlockIndex(ByteView old_data) {
  const std::size_t blocks = std::min<std::size_t>(old_data.size() / block_size, no_block - 1);
  if (blocks == 0) return;
  unsigned bits = 4;
  while ((std::size_t{1} << bits) < blocks * 2) ++bits;
  shift_ = 64 - bits;
  slots_.assign(std::size_t{1} << bits, 0);
  next_.assign(blocks, no_block);
  const std::size_t mask = slots_.size() - 1;
  // Last block first, each pushed in front of its chain: chains come out in file order.
  for (std::size_t block = blocks; block-- > 0;) {
    const std::uint64_t hash = hash_of(old_data.data() + block * block_size);
    const std::uint64_t tag = hash >> 32;
    for (std::size_t slot = slot_of(hash);; slot = (slot + 1) & mask) {
      if (slots_[slot] == 0 || (slots_[slot] >> 32) == tag) {
        if (slots_[slot] != 0) next_[block] = static_cast<std::uint32_t>(slots_[slot]) - 1;
        slots_[slot] = (tag << 32) | (block + 1);
        break;
      }
    }
  }
}

}  // namespace deltaforge::detail
