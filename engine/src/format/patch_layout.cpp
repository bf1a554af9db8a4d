/*
 * Joins the header and the three streams into one buffer, storing no length for extra.
 */
#include "patch_layout.hpp"

#include <algorithm>

namespace deltaforge::detail {

Bytes lay_out_patch(std::int64_t new_size, ByteView control, ByteView diff, ByteView extra) {
  PatchHeader header;
  header.control_length = static_cast<std::int64_t>(control.size());
  header.diff_length = static_cast<std::int64_t>(diff.size());
  header.new_size = new_size;
  const auto header_bytes = encode_header(header);

  // Sized in full first, since std::copy overwrites and never grows the buffer: streams of 10, 20
  // and 5 bytes need 67.
  Bytes patch(header_bytes.size() + control.size() + diff.size() + extra.size());
  auto out = std::copy(header_bytes.begin(), header_bytes.end(), patch.begin());
  for (const ByteView stream : {control, diff, extra}) out = std::copy(stream.begin(), stream.end(), out);
  return patch;
}

}  // namespace deltaforge::detail
