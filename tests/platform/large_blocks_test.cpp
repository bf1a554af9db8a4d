#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "block_mapping.hpp"
#include "platform/memory.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

using platform::allocate_large_block;
using platform::free_large_block;

constexpr std::size_t mib = std::size_t{1} << 20;

TEST(LargeBlocks, AreAlignedWritableAndKnownOnlyForThemselves) {
  void* block = allocate_large_block(3 * mib + 5);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % platform::detail::block_alignment, 0u);
  std::memset(block, 0xA5, 3 * mib + 5);

  void* small = std::malloc(64);
  EXPECT_FALSE(free_large_block(small));
  std::free(small);
  EXPECT_FALSE(free_large_block(nullptr));
  EXPECT_TRUE(free_large_block(block));
  EXPECT_FALSE(free_large_block(block));  // already freed: a second free is not taken
}

TEST(LargeBlocks, AFreedBlockServesTheNextRequestItHolds) {
  void* first = allocate_large_block(8 * mib);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(free_large_block(first));

  // Equal or smaller: the same block comes back.
  void* again = allocate_large_block(8 * mib);
  EXPECT_EQ(again, first);
  ASSERT_TRUE(free_large_block(again));
  void* smaller = allocate_large_block(2 * mib);
  EXPECT_EQ(smaller, first);

  // While it is in use, another request gets a block of its own.
  void* other = allocate_large_block(2 * mib);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, first);
  EXPECT_TRUE(free_large_block(other));
  EXPECT_TRUE(free_large_block(smaller));

  // Larger than any kept block: a fresh one, and the kept ones go back to the system.
  void* larger = allocate_large_block(12 * mib);
  ASSERT_NE(larger, nullptr);
  std::memset(larger, 1, 12 * mib);
  EXPECT_TRUE(free_large_block(larger));
  void* after = allocate_large_block(8 * mib);
  EXPECT_EQ(after, larger);  // the only block kept
  EXPECT_TRUE(free_large_block(after));
}

#if defined(__linux__)
std::size_t resident_pages(const void* start, std::size_t length) {
  const std::size_t page = platform::detail::page_size();
  std::vector<unsigned char> flags((length + page - 1) / page);
  if (::mincore(const_cast<void*>(start), length, flags.data()) != 0) return SIZE_MAX;
  std::size_t resident = 0;
  for (unsigned char flag : flags) resident += flag & 1;
  return resident;
}

TEST(LargeBlocks, AFreedBlockHoldsNoMemoryYetServesTheNextRequest) {
  // Pages kept past a free would count towards the peak while other memory grows.
  auto* block = static_cast<std::uint8_t*>(allocate_large_block(32 * mib));
  ASSERT_NE(block, nullptr);
  std::memset(block, 7, 32 * mib);
  EXPECT_EQ(resident_pages(block, 32 * mib), 32 * mib / platform::detail::page_size());
  ASSERT_TRUE(free_large_block(block));
  EXPECT_EQ(resident_pages(block, 32 * mib), 0u);

  auto* again = static_cast<std::uint8_t*>(allocate_large_block(4 * mib));
  ASSERT_EQ(again, block);
  std::memset(again, 9, 4 * mib);
  EXPECT_EQ(again[4 * mib - 1], 9);
  EXPECT_TRUE(free_large_block(again));
}
#endif

TEST(LargeBlocks, ThreadsNeverShareABlock) {
  constexpr std::size_t thread_count = 4;
  constexpr std::size_t rounds = 200;
  std::vector<std::thread> threads;
  std::vector<int> faults(thread_count, 0);
  for (std::size_t t = 0; t < thread_count; ++t) {
    threads.emplace_back([t, &faults] {
      for (std::size_t round = 0; round < rounds; ++round) {
        const std::size_t size = (1 + (t + round) % 3) * mib;
        auto* block = static_cast<std::uint8_t*>(allocate_large_block(size));
        if (block == nullptr) continue;  // every slot taken: the caller would use the C library
        const auto mark = static_cast<std::uint8_t>(t + 1);
        std::memset(block, mark, size);
        std::this_thread::yield();
        for (std::size_t i = 0; i < size; i += 4096) faults[t] += block[i] != mark;
        if (!free_large_block(block)) ++faults[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < thread_count; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
}

}  // namespace
