#pragma once
// The delta engine: makes and applies patches in the BSDIFF40 format on byte buffers.
// It prints nothing and touches no file; every failure is a DeltaError with a kind and a
// description.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace deltaforge {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// What went wrong, for a caller that words it in its own way. The description says the
// same in a sentence, with the facts (which stream, which field).
enum class DeltaErrorKind {
  damaged_patch,    // the patch cannot be read, or holds what no writer writes
  wrong_old_file,   // the patch names the old file it was made from, and this is another
  already_patched,  // the "old" file given is the very file the patch makes
  wrong_new_file,   // the rebuilt file is not the one the patch names: the patch is damaged
  internal,         // a fault of ours, or of a library we use
};

class DeltaError : public std::runtime_error {
 public:
  explicit DeltaError(const std::string& description) : DeltaError(DeltaErrorKind::damaged_patch, description) {}
  DeltaError(DeltaErrorKind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

  DeltaErrorKind kind() const noexcept { return kind_; }

 private:
  DeltaErrorKind kind_;
};

struct MakeOptions {
  // Worker threads; 0 follows the machine's cores. The patch bytes never depend on it.
  unsigned threads = 0;
  // From this many bytes on, indexes of the old file hold 64-bit positions (at 0, always).
  std::size_t wide_index_threshold = std::size_t{1} << 31;
  // Called now and then with the share of the work done, 0.0 to 1.0; may be empty.
  std::function<void(double)> progress;
};

// Old + new -> patch bytes ("BSDIFF40", header, three bzip2 streams). The control stream
// ends with the record of both files, which readers of the format pass over.
Bytes make_delta(ByteView old_data, ByteView new_data, const MakeOptions& options = {});

// Old + patch -> new bytes. Throws DeltaError naming the fault for a patch it cannot read;
// never reads or writes outside its buffers, whatever the patch holds. Where the patch
// carries the record of the files it was made from (every patch make_delta writes does),
// the old bytes must be that old file (else wrong_old_file, or already_patched) and the
// rebuilt bytes that new file (else wrong_new_file); a patch without one is applied as
// the format alone allows.
Bytes apply_delta(ByteView old_data, ByteView patch);

}  // namespace deltaforge
