#include "hashing.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "deltaforge/delta.hpp"
#include "test_data.hpp"

namespace deltaforge::detail {
namespace {

using testing::random_bytes;

// The window hash by its definition: the bytes as the digits of a number, in base
// 0x100000001B3, modulo 2^64.
std::uint64_t polynomial(const std::uint8_t* window, std::size_t size) {
  std::uint64_t hash = 0;
  for (std::size_t i = 0; i < size; ++i) hash = hash * 0x100000001B3ULL + window[i];
  return hash;
}

template <typename Hash>
void expect_rolling_matches_definition() {
  const Bytes data = random_bytes(4 * Hash::size + 3, 1);
  Hash roller(data.data());
  for (std::size_t at = 0; at + Hash::size <= data.size(); ++at) {
    ASSERT_EQ(Hash::of(data.data() + at), polynomial(data.data() + at, Hash::size)) << at;
    ASSERT_EQ(roller.hash(), polynomial(data.data() + at, Hash::size)) << at;
    if (at + Hash::size < data.size()) roller.advance(data.data() + at);
  }
}

TEST(RollingHash, RolledAndWholeWindowHashesAgreeWithTheDefinition) {
  expect_rolling_matches_definition<RollingHash<8>>();
  expect_rolling_matches_definition<RollingHash<64>>();
}

// Every key added is held, by one thread or by several at once, with one bit or two a key;
// a table one sixteenth full turns most other keys away.
TEST(BitFilter, HoldsWhatWasAddedAndTurnsMostOtherKeysAway) {
  constexpr unsigned bits = 16;
  constexpr std::size_t keys = (std::size_t{1} << bits) / 16;
  const auto key = [](std::size_t i) { return mix(i + 1); };
  for (const bool two_bits : {false, true}) {
    for (const unsigned threads : {1U, 4U}) {
      BitFilter filter(bits);
      const auto mark = [&](std::uint64_t k) { return two_bits ? filter.mark(k, k >> 20) : filter.mark(k); };
      std::vector<std::thread> workers;
      for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          for (std::size_t i = t; i < keys; i += threads) {
            if (threads == 1) {
              filter.add(mark(key(i)));
            } else {
              filter.add_shared(mark(key(i)));
            }
          }
        });
      }
      for (auto& worker : workers) worker.join();
      std::size_t passed = 0;
      for (std::size_t i = 0; i < keys; ++i) {
        ASSERT_TRUE(filter.may_hold(mark(key(i)))) << i;
        if (filter.may_hold(mark(key(keys + i)))) ++passed;
      }
      EXPECT_LT(passed, keys / 8) << two_bits << ' ' << threads;
    }
  }
}

// A table smaller than one word still has one.
TEST(BitFilter, FewerBitsThanAWord) {
  BitFilter filter(5);
  filter.add(filter.mark(mix(7)));
  EXPECT_TRUE(filter.may_hold(filter.mark(mix(7))));
}

}  // namespace
}  // namespace deltaforge::detail
