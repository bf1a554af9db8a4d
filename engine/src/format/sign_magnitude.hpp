#pragma once
// The format's 8-byte integers: magnitude little-endian in 63 bits, sign in the top bit.

#include <cstdint>
#include <limits>

namespace deltaforge::detail {

inline constexpr std::size_t integer_size = 8;

inline void encode_integer(std::int64_t value, std::uint8_t* out) {
  // The magnitude of INT64_MIN does not fit in 63 bits; nothing we write comes near it.
  const bool negative = value < 0;
  auto magnitude = negative ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < integer_size; ++i) {
    out[i] = static_cast<std::uint8_t>(magnitude & 0xFF);
    magnitude >>= 8;
  }
  if (negative) out[7] |= 0x80;
}

// Every 8-byte pattern decodes to a value in [-(2^63 - 1), 2^63 - 1]; "negative zero" is 0.
inline std::int64_t decode_integer(const std::uint8_t* in) {
  std::uint64_t magnitude = 0;
  for (std::size_t i = integer_size; i-- > 0;) magnitude = (magnitude << 8) | in[i];
  const bool negative = (magnitude >> 63) != 0;
  magnitude &= ~(std::uint64_t{1} << 63);
  const auto value = static_cast<std::int64_t>(magnitude);
  return negative ? -value : value;
}

}  // namespace deltaforge::detail
