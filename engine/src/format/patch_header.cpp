/*
 * Converts between a PatchHeader and its 32 bytes. Encoding writes the fields unchecked; decoding
 * returns a header only once its size, magic, signs and stream lengths have passed, in that order.
 */
#include "patch_header.hpp"

#include <algorithm>

#include "sign_magnitude.hpp"

namespace deltaforge::detail {

std::array<std::uint8_t, header_size> encode_header(const PatchHeader& header) {
  std::array<std::uint8_t, header_size> bytes{};
  std::copy(patch_magic.begin(), patch_magic.end(), bytes.begin());
  encode_integer(header.control_length, bytes.data() + 8);
  encode_integer(header.diff_length, bytes.data() + 16);
  encode_integer(header.new_size, bytes.data() + 24);
  return bytes;
}

// The min keeps first() within a patch shorter than a header, which the other overload then
// refuses.
PatchHeader decode_header(ByteView patch) { return decode_header(patch.first(std::min(patch.size(), header_size)), patch.size()); }

PatchHeader decode_header(ByteView first_bytes, std::uint64_t patch_size) {
  // Comes first because the reads below reach byte 31.
  if (first_bytes.size() < header_size || patch_size < header_size) throw DeltaError(DeltaErrorKind::patch_too_short);
  if (!std::equal(patch_magic.begin(), patch_magic.end(), first_bytes.begin()))
    throw DeltaError(DeltaErrorKind::not_a_patch);

  PatchHeader header;
  header.control_length = decode_integer(first_bytes.data() + 8);
  header.diff_length = decode_integer(first_bytes.data() + 16);
  header.new_size = decode_integer(first_bytes.data() + 24);
  // Only the sign of new_size is checked here; it gets no upper bound.
  if (header.control_length < 0 || header.diff_length < 0 || header.new_size < 0)
    throw DeltaError(DeltaErrorKind::negative_header_field);

  // Both lengths are below 2^63, so comparing them one at a time against what is left
  // cannot overflow.
  const std::uint64_t available = patch_size - header_size;
  const auto control = static_cast<std::uint64_t>(header.control_length);
  const auto diff = static_cast<std::uint64_t>(header.diff_length);
  // A 100-byte patch leaves 68: with control 40, a diff of 28 passes and leaves extra empty, while
  // 29 throws.
  if (control > available || diff > available - control)
    throw DeltaError(DeltaErrorKind::streams_past_end);
  return header;
}

}  // namespace deltaforge::detail
