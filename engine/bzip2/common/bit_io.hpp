#pragma once
// Bit-level reading and writing, most significant bit first, as bzip2 lays its bits out.
// Bits past the end of the data read as zero: readers check where a block ends instead.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "bzip2/bytes.hpp"

namespace bzip2::detail {

// Up to 32 bits of `data` starting at bit `position`; bits past the end read as zero.
inline std::uint32_t read_bits(ByteView data, std::uint64_t position, unsigned count) {
  std::uint64_t window = 0;
  const std::uint64_t first = position >> 3;
  for (std::uint64_t i = 0; i < 5; ++i) {
    window = (window << 8) | (first + i < data.size() ? data[static_cast<std::size_t>(first + i)] : 0U);
  }
  const auto shift = static_cast<unsigned>(40 - (position & 7) - count);
  return static_cast<std::uint32_t>((window >> shift) & ((std::uint64_t{1} << count) - 1));
}

// Reads bits in order from `from_bit` on, a 64-bit window at a time. Past the end it reads
// zeros; the caller checks that the block ended exactly where it should, so over-reading is
// caught there.
class BitReader {
 public:
  BitReader(ByteView data, std::uint64_t from_bit) : data_(data), next_byte_(from_bit >> 3), position_(from_bit) {
    refill();
    const auto skip = static_cast<unsigned>(from_bit & 7);
    buffer_ <<= skip;
    count_ -= skip;
  }

  std::uint32_t peek(unsigned n) {
    if (count_ < n) refill();
    return static_cast<std::uint32_t>(buffer_ >> (64 - n));
  }

  void skip(unsigned n) {
    buffer_ <<= n;
    count_ -= n;
    position_ += n;
  }

  std::uint32_t take(unsigned n) {
    const std::uint32_t value = peek(n);
    skip(n);
    return value;
  }

  std::uint64_t take48() {
    const std::uint64_t high = take(24);
    return high << 24 | take(24);
  }

  bool bit() { return take(1) != 0; }

  std::uint64_t position() const { return position_; }

 private:
  void refill() {
    while (count_ <= 56) {
      const std::uint64_t value = next_byte_ < data_.size() ? data_[static_cast<std::size_t>(next_byte_)] : 0U;
      ++next_byte_;
      buffer_ |= value << (56 - count_);
      count_ += 8;
    }
  }

  ByteView data_;
  std::uint64_t next_byte_;
  std::uint64_t position_;
  std::uint64_t buffer_ = 0;
  unsigned count_ = 0;
};

// Collects bits into bytes. Invariant: the last pending_bits_ (fewer than 8) bits written
// wait in pending_ until a whole byte is made.
class BitWriter {
 public:
  void put(std::uint32_t value, unsigned count) {
    pending_ = (pending_ << count) | (value & ((std::uint64_t{1} << count) - 1));
    pending_bits_ += count;
    while (pending_bits_ >= 8) {
      pending_bits_ -= 8;
      bytes_.push_back(static_cast<std::uint8_t>(pending_ >> pending_bits_));
    }
    pending_ &= (std::uint64_t{1} << pending_bits_) - 1;
  }

  void put48(std::uint64_t value) {
    put(static_cast<std::uint32_t>(value >> 24), 24);
    put(static_cast<std::uint32_t>(value & 0xFFFFFF), 24);
  }

  // Copies bits [from, to) of `data`.
  void copy(ByteView data, std::uint64_t from, std::uint64_t to) {
    if (pending_bits_ == 0 && from % 8 == 0) {  // whole bytes where both are at a byte's start
      const auto first = static_cast<std::ptrdiff_t>(from / 8);
      const auto whole = static_cast<std::ptrdiff_t>((to - from) / 8);
      bytes_.insert(bytes_.end(), data.begin() + first, data.begin() + first + whole);
      from += static_cast<std::uint64_t>(whole) * 8;
    }
    while (to - from >= 24) {
      put(read_bits(data, from, 24), 24);
      from += 24;
    }
    if (to > from) put(read_bits(data, from, static_cast<unsigned>(to - from)), static_cast<unsigned>(to - from));
  }

  std::uint64_t bit_count() const { return std::uint64_t{bytes_.size()} * 8 + pending_bits_; }

  // Pads the last byte with zero bits and hands over the bytes.
  Bytes finish() {
    if (pending_bits_ > 0) put(0, 8 - pending_bits_);
    return std::move(bytes_);
  }

 private:
  Bytes bytes_;
  std::uint64_t pending_ = 0;
  unsigned pending_bits_ = 0;
};

}  // namespace bzip2::detail
