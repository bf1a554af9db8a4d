// Splits the input into an old and a new file, makes a patch from them and applies it: the
// result must be the new file, byte for byte.
//
// Input layout: [0] flags (bit 0: index the old file with 64-bit suffix positions; bit 1:
// also make the patch with two threads, which must give the same bytes), [1,3) where the old
// file ends (little-endian, taken modulo what is left), then the old and the new file.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "deltaforge/delta.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace deltaforge;
  constexpr std::size_t prefix_size = 3;
  if (size < prefix_size) return 0;
  const std::uint8_t flags = data[0];
  const ByteView files(data + prefix_size, size - prefix_size);
  const std::size_t split = static_cast<std::size_t>(data[1] | (data[2] << 8)) % (files.size() + 1);
  const ByteView old_data = files.first(split);
  const ByteView new_data = files.subspan(split);

  MakeOptions options;
  options.threads = 1;
  if ((flags & 1) != 0) options.wide_index_threshold = 0;
  const Bytes patch = make_delta(old_data, new_data, options);
  if ((flags & 2) != 0) {
    options.threads = 2;
    if (make_delta(old_data, new_data, options) != patch) std::abort();
  }

  const Bytes rebuilt = apply_delta(old_data, patch);
  if (!std::equal(rebuilt.begin(), rebuilt.end(), new_data.begin(), new_data.end())) std::abort();
  return 0;
}
