#pragma once
// Bit-level reading and writing, most significant bit first, as bzip2 lays its bits out.

#include <cstdint>

#include "deltaforge/delta.hpp"

namespace deltaforge::detail {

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

inline std::uint64_t read_bits48(ByteView data, std::uint64_t position) {
  return (std::uint64_t{read_bits(data, position, 24)} << 24) | read_bits(data, position + 24, 24);
}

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

}  // namespace deltaforge::detail
