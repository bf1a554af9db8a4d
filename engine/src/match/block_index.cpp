#include "block_index.hpp"

#include <algorithm>
#include <array>

#include "parallel.hpp"

namespace deltaforge::detail {

BlockIndex::BlockIndex(ByteView old_data, unsigned threads) {
  const std::size_t blocks = std::min<std::size_t>(old_data.size() / block_size, no_block - 1);
  if (blocks == 0) return;
  unsigned bits = 4;
  // At least a third of the slots stay empty, which keeps probe sequences short; the bit
  // table in front turns away most lookups that would find nothing.
  while ((std::size_t{1} << bits) < blocks + blocks / 2) ++bits;
  bits_ = bits;
  slots_.assign(std::size_t{1} << bits, 0);
  next_.assign(blocks, no_block);
  const std::size_t mask = slots_.size() - 1;
  filter_ = BitFilter(bits + 1);

  // The blocks are hashed a batch at a time, and inserted last block first, each pushed in
  // front of its chain: chains come out in file order. Inserting is one thread's work, in
  // that order; meanwhile another hashes the next batch. The two batches in hand take 512 KiB
  // whatever the file's size: a create holds nearly the most it ever does about now.
  constexpr std::size_t batch = std::size_t{1} << 15;
  constexpr std::size_t share = std::size_t{1} << 14;
  const auto batch_begin = [&](std::size_t end) { return end - std::min(end, batch); };
  std::array<std::vector<std::uint64_t>, 2> hashes;
  const auto hash_batch = [&](std::size_t end, std::vector<std::uint64_t>& into, unsigned workers) {
    const std::size_t begin = batch_begin(end);
    into.resize(end - begin);
    parallel_for((end - begin + share - 1) / share, workers, [&](std::size_t part) {
      const std::size_t from = begin + part * share;
      const std::size_t to = std::min(end, from + share);
      for (std::size_t block = from; block < to; ++block) into[block - begin] = hash_of(old_data.data() + block * block_size);
    });
  };
  const auto insert_batch = [&](std::size_t end, const std::vector<std::uint64_t>& batch_hashes) {
    const std::size_t begin = batch_begin(end);
    // Each insertion lands in a random slot of a table far larger than the cache: the slot
    // a few insertions ahead is fetched while this one is made.
    constexpr std::size_t ahead = 16;
    for (std::size_t block = end; block-- > begin;) {
      if (block >= begin + ahead) {
        const std::uint64_t later = batch_hashes[block - ahead - begin];
        __builtin_prefetch(&slots_[first_slot(later)], 1);
        filter_.fetch_for_writing(filter_mark(later));
      }
      const std::uint64_t hash = batch_hashes[block - begin];
      filter_.add(filter_mark(hash));
      const std::uint64_t tag = hash >> 32;
      for (std::size_t slot = first_slot(hash);; slot = (slot + 1) & mask) {
        if (slots_[slot] == 0 || (slots_[slot] >> 32) == tag) {
          if (slots_[slot] != 0) next_[block] = static_cast<std::uint32_t>(slots_[slot]) - 1;
          slots_[slot] = (tag << 32) | (block + 1);
          break;
        }
      }
    }
  };
  // The first batch is hashed on all threads; after it, batch k is inserted while batch k + 1
  // is hashed.
  hash_batch(blocks, hashes[0], threads);
  for (std::size_t end = blocks, k = 0; end > 0; end = batch_begin(end), ++k) {
    const std::size_t next_end = batch_begin(end);
    parallel_for(next_end > 0 ? 2 : 1, threads, [&](std::size_t task) {
      if (task == 0) {
        insert_batch(end, hashes[k % 2]);
      } else {
        hash_batch(next_end, hashes[(k + 1) % 2], 1);
      }
    });
  }
}

}  // namespace deltaforge::detail
