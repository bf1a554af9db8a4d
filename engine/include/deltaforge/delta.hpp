#pragma once
// The delta engine: makes and applies patches in the BSDIFF40 format on byte buffers.
// It prints nothing and touches no file; every failure is a DeltaError with a description.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <vector>

namespace deltaforge {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

class DeltaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MakeOptions {
  // Worker threads; 0 follows the machine's cores. The patch bytes never depend on it.
  unsigned threads = 0;
  // From this many bytes on, indexes of the old file hold 64-bit positions (at 0, always).
  std::size_t wide_index_threshold = std::size_t{1} << 31;
  // Called now and then with the share of the work done, 0.0 to 1.0; may be empty.
  std::function<void(double)> progress;
};

// Old + new -> patch bytes ("BSDIFF40", header, three bzip2 streams).
Bytes make_delta(ByteView old_data, ByteView new_data, const MakeOptions& options = {});

// Old + patch -> new bytes. Throws DeltaError naming the fault for a patch it cannot read;
// never reads or writes outside its buffers, whatever the patch holds.
Bytes apply_delta(ByteView old_data, ByteView patch);

}  // namespace deltaforge
