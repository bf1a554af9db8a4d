#include <gtest/gtest.h>

#include <vector>

#include "match/block_index.hpp"
#include "test_data.hpp"

namespace deltaforge::detail {
namespace {

using testing::random_bytes;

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
