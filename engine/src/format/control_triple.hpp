#pragma once
// Triple: one entry of the control stream, three of the format's integers. Applying it adds
// diff_length bytes of the diff stream to the old bytes from the old position on, copies
// extra_length literal bytes from the extra stream, then moves the old position by seek.

#include <cstdint>

#include "sign_magnitude.hpp"

namespace deltaforge::detail {

struct Triple {
  std::int64_t diff_length;
  std::int64_t extra_length;
  std::int64_t seek;
};

inline constexpr std::size_t triple_size = 3 * integer_size;

inline void encode_triple(const Triple& triple, std::uint8_t* out) {
  encode_integer(triple.diff_length, out);
  encode_integer(triple.extra_length, out + 8);
  encode_integer(triple.seek, out + 16);
}

// Any 24 bytes decode; whether the lengths fit the new file is the reader's to check.
inline Triple decode_triple(const std::uint8_t* in) {
  return {decode_integer(in), decode_integer(in + 8), decode_integer(in + 16)};
}

}  // namespace deltaforge::detail
