#pragma once
// The 32-byte header that opens every patch.

#include <array>
#include <cstdint>

#include "deltaforge/delta.hpp"

namespace deltaforge::detail {

inline constexpr std::size_t header_size = 32;
inline constexpr std::array<std::uint8_t, 8> patch_magic{'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};

struct PatchHeader {
  std::int64_t control_length = 0;  // compressed bytes of the control stream
  std::int64_t diff_length = 0;     // compressed bytes of the diff stream
  std::int64_t new_size = 0;        // bytes of the file the patch rebuilds
};

std::array<std::uint8_t, header_size> encode_header(const PatchHeader& header);

// Reads and checks the header against the whole patch: the magic, no negative field, and
// both stream lengths within the patch. Throws DeltaError.
PatchHeader decode_header(ByteView patch);
// The same from the patch's first bytes (its header, or all of a shorter patch) and its size.
PatchHeader decode_header(ByteView first_bytes, std::uint64_t patch_size);

}  // namespace deltaforge::detail
