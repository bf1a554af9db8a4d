#pragma once
// A hash index of the old file's aligned blocks, for finding long exact matches quickly:
// any match between new and old of at least 2 * block_size - 1 bytes holds a whole
// aligned block of the old file, so a rolling hash over the new file finds it.

#include <cstdint>
#include <vector>

#include "deltaforge/delta.hpp"
#include "hashing.hpp"

namespace deltaforge::detail {

class BlockIndex {
 public:
  static constexpr std::size_t block_size = 64;

  BlockIndex(ByteView old_data, unsigned threads);

  // Calls visit(old_pos) for up to `limit` blocks whose window hash may be `hash`, first
  // blocks first. The caller confirms the bytes: different blocks may share a hash.
  template <typename Visit>
  void for_each_candidate(std::uint64_t hash, std::size_t limit, Visit&& visit) const {
    if (!may_hold(hash)) return;
    const std::uint64_t tag = hash >> 32;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = first_slot(hash); slots_[slot] != 0; slot = (slot + 1) & mask) {
      if ((slots_[slot] >> 32) != tag) continue;
      for (auto block = static_cast<std::uint32_t>(slots_[slot]) - 1; block != no_block && limit-- > 0; block = next_[block]) {
        visit(static_cast<std::int64_t>(block) * static_cast<std::int64_t>(block_size));
      }
      return;
    }
  }

  // Whether for_each_candidate(hash, ...) may find any block: where it returns false, the
  // lookup visits none. Where it may, starts fetching the slot the lookup will read, so that
  // a lookup made a while later finds it in the cache: the slot table is far larger.
  bool look_ahead(std::uint64_t hash) const {
    const bool may = may_hold(hash);
    // The slot, or the first where none will be read: chosen by arithmetic rather than a
    // branch, as which it is comes as good as at random, and only once the bit table is read.
    __builtin_prefetch(slots_.data() + (first_slot(hash) & (std::size_t{0} - static_cast<std::size_t>(may))));
    return may;
  }

  // The hash of a window sliding one byte at a time over a buffer.
  using Roller = RollingHash<block_size>;
  static std::uint64_t hash_of(const std::uint8_t* window) { return Roller::of(window); }

 private:
  // Most windows of changed new bytes match no block: a small bit table, which stays in
  // cache, turns most of them away before the large slot table is touched.
  bool may_hold(std::uint64_t hash) const {
    return !slots_.empty() && filter_.may_hold(filter_mark(hash));
  }

  std::size_t first_slot(std::uint64_t hash) const { return slot_of(hash, bits_); }
  BitFilter::Mark filter_mark(std::uint64_t hash) const { return filter_.mark(hash * 0xD6E8FEB86659FD93ULL); }

  static constexpr std::uint32_t no_block = 0xFFFFFFFFU;

  // Each slot holds (32-bit hash tag << 32) | (first block number + 1); 0 marks an empty
  // slot. Blocks with the same tag are chained through next_, in file order.
  std::vector<std::uint64_t> slots_;
  std::vector<std::uint32_t> next_;
  unsigned bits_ = 1;
  // Twice as many bits as slots: four bits per block.
  BitFilter filter_;
};

}  // namespace deltaforge::detail
