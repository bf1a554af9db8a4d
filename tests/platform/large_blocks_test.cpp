#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "block_mapping.hpp"
#include "block_pool.hpp"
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

// How far below its peak the process is, as a pool made for a test is told.
std::atomic<std::size_t> room_told{0};
std::size_t told_room() noexcept { return room_told.load(); }

TEST(BlockPool, AFreedBlockServesTheNextRequestItHolds) {
  platform::detail::BlockPool pool(told_room);
  void* first = pool.allocate(8 * mib);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(pool.deallocate(first));

  // Equal or smaller: the same block comes back.
  void* again = pool.allocate(8 * mib);
  EXPECT_EQ(again, first);
  ASSERT_TRUE(pool.deallocate(again));
  void* smaller = pool.allocate(2 * mib);
  EXPECT_EQ(smaller, first);

  // While it is in use, another request gets a block of its own.
  void* other = pool.allocate(2 * mib);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, first);
  EXPECT_TRUE(pool.deallocate(other));
  EXPECT_TRUE(pool.deallocate(smaller));

  // Larger than any kept block: a fresh one. Each request then gets the smallest that holds it.
  void* larger = pool.allocate(12 * mib);
  ASSERT_NE(larger, nullptr);
  std::memset(larger, 1, 12 * mib);
  EXPECT_TRUE(pool.deallocate(larger));
  EXPECT_EQ(pool.allocate(10 * mib), larger);
  EXPECT_EQ(pool.allocate(4 * mib), first);
  EXPECT_EQ(pool.allocate(1 * mib), other);
  EXPECT_FALSE(pool.deallocate(nullptr));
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

std::size_t pages_in(std::size_t length) { return length / platform::detail::page_size(); }

TEST(BlockPool, AFreedBlockKeepsItsPagesOnlyWellBelowThePeak) {
  platform::detail::BlockPool pool(told_room);
  // At the peak, the pages go back with the block.
  room_told = 0;
  auto* block = static_cast<std::uint8_t*>(pool.allocate(8 * mib));
  ASSERT_NE(block, nullptr);
  std::memset(block, 7, 8 * mib);
  EXPECT_EQ(resident_pages(block, 8 * mib), pages_in(8 * mib));
  ASSERT_TRUE(pool.deallocate(block));
  EXPECT_EQ(resident_pages(block, 8 * mib), 0u);

  // Well below it, they stay for the next block, which finds them in place.
  room_told = 64 * mib;
  ASSERT_EQ(pool.allocate(8 * mib), block);
  std::memset(block, 9, 8 * mib);
  ASSERT_TRUE(pool.deallocate(block));
  ASSERT_EQ(pool.allocate(6 * mib), block);
  EXPECT_EQ(resident_pages(block, 8 * mib), pages_in(8 * mib));
  ASSERT_TRUE(pool.deallocate(block));
}

TEST(BlockPool, NoRequestEndsInsideAHugePageOfALargerBlock) {
  platform::detail::BlockPool pool(told_room);
  void* block = pool.allocate(16 * mib);  // asks for huge pages
  ASSERT_NE(block, nullptr);
  ASSERT_TRUE(pool.deallocate(block));
  // 9 MiB would end inside its fifth huge page, which a touch there would fault in whole.
  void* nine = pool.allocate(9 * mib);
  EXPECT_NE(nine, block);
  EXPECT_EQ(pool.allocate(10 * mib), block);
}

TEST(BlockPool, KeptPagesGoBackBeforeFreshOnesWouldPassThePeak) {
  platform::detail::BlockPool pool(told_room);
  room_told = 64 * mib;
  auto* large = static_cast<std::uint8_t*>(pool.allocate(8 * mib));
  auto* small = static_cast<std::uint8_t*>(pool.allocate(4 * mib));
  ASSERT_NE(large, nullptr);
  ASSERT_NE(small, nullptr);
  std::memset(large, 1, 8 * mib);
  std::memset(small, 2, 4 * mib);
  ASSERT_TRUE(pool.deallocate(large));
  ASSERT_TRUE(pool.deallocate(small));
  // The small block serves a smaller request still, holding 2 MiB it does not use.
  ASSERT_EQ(pool.allocate(2 * mib), small);

  // Room runs short: before 16 MiB of fresh pages, every kept page goes back, but none of
  // those in use.
  room_told = mib;
  auto* fresh = static_cast<std::uint8_t*>(pool.allocate(16 * mib));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(resident_pages(large, 8 * mib), 0u);
  EXPECT_EQ(resident_pages(small, 2 * mib), pages_in(2 * mib));
  EXPECT_EQ(resident_pages(small + 2 * mib, 2 * mib), 0u);
  EXPECT_EQ(small[2 * mib - 1], 2);
  EXPECT_TRUE(pool.deallocate(fresh));
  EXPECT_TRUE(pool.deallocate(small));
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
