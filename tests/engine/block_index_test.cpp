#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "block_index.hpp"

namespace deltaforge::detail {
namespace {

Bytes random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

// The window hash by its definition: the bytes as the digits of a number, in base
// 0x100000001B3, modulo 2^64.
std::uint64_t polynomial(const std::uint8_t* window) {
  std::uint64_t hash = 0;
  for (std::size_t i = 0; i < BlockIndex::block_size; ++i) hash = hash * 0x100000001B3ULL + window[i];
  return hash;
}

TEST(BlockIndex, RollingAndWholeWindowHashesAgree) {
  const Bytes data = random_bytes(4 * BlockIndex::block_size, 1);
  BlockIndex::Roller roller(data.data());
  for (std::size_t at = 0; at + BlockIndex::block_size <= data.size(); ++at) {
    ASSERT_EQ(BlockIndex::hash_of(data.data() + at), polynomial(data.data() + at)) << at;
    ASSERT_EQ(roller.hash(), polynomial(data.data() + at)) << at;
    if (at + BlockIndex::block_size < data.size()) roller.advance(data.data() + at);
  }
}

TEST(BlockIndex, FindsEveryBlockAndRepeatsInFileOrder) {
  // Enough blocks for several hashing batches and a crowded table; every fifth block repeats
  // the first, so one chain holds a fifth of them.
  constexpr std::size_t blocks = 70'000;
  Bytes data = random_bytes(blocks * BlockIndex::block_size, 2);
  for (std::size_t block = 5; block < blocks; block += 5) {
    std::copy_n(data.begin(), BlockIndex::block_size, data.begin() + static_cast<std::ptrdiff_t>(block * BlockIndex::block_size));
  }
  const BlockIndex index(data, 2);
  for (std::size_t block = 1; block < blocks; block += 97) {
    if (block % 5 == 0) continue;
    std::vector<std::int64_t> found;
    index.for_each_candidate(BlockIndex::hash_of(data.data() + block * BlockIndex::block_size), 4,
                             [&](std::int64_t at) { found.push_back(at); });
    ASSERT_EQ(found, std::vector<std::int64_t>{static_cast<std::int64_t>(block * BlockIndex::block_size)}) << block;
  }
  std::vector<std::int64_t> repeats;
  index.for_each_candidate(BlockIndex::hash_of(data.data()), 3, [&](std::int64_t at) { repeats.push_back(at); });
  const auto step = static_cast<std::int64_t>(5 * BlockIndex::block_size);
  EXPECT_EQ(repeats, (std::vector<std::int64_t>{0, step, 2 * step}));
}

}  // namespace
}  // namespace deltaforge::detail
