#pragma once
// The delta engine: makes patches in the BSDIFF40 format from byte buffers, and applies them
// from byte sources to a sink. It prints nothing and touches no file; every failure, out of memory included, is a
// DeltaError with a kind and its facts, and an English description for developers.

#include <algorithm>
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

// What went wrong. The engine states the fault and its facts; a program words it for its
// users in its own language (deltaforge's messages).
enum class DeltaErrorKind {
  // The patch cannot be read, or holds what no writer writes.
  patch_too_short,        // shorter than its 32-byte header
  not_a_patch,            // no "BSDIFF40" at its start
  negative_header_field,  // a stream length or the new size below zero
  streams_past_end,       // the header's stream lengths run past the patch's end
  negative_run,           // a control triple's diff or extra length below zero
  run_past_new_size,      // a triple's runs go past the new size
  old_position_overflow,  // seeking moves the old position out of the 64-bit range
  stream_ends_early,      // stream() holds fewer bytes than the triples take
  stream_corrupt,         // stream() is no valid bzip2, or fails its CRC
  stream_cut_off,         // stream() stops before its end marker
  record_cut_off,         // the record of the files opens, then stops
  record_overlong,        // bytes follow the record of the files
  record_malformed,       // the record of the files has a byte its layout leaves zero set
  record_version_unknown, // the record of the files is of a version this reader does not know
  // The patch names the files it was made from, and these are not they.
  wrong_old_file,   // the old file is another version
  already_patched,  // the old file given is the very file the patch makes
  wrong_new_file,   // the rebuilt file is not the one named: the patch is damaged
  // Neither the patch nor the files.
  out_of_memory,
  internal,  // a fault of ours, or of a library we use
};

// Which of a patch's three streams a fault is in.
enum class PatchStream { none, control, diff, extra };

class DeltaError : public std::runtime_error {
 public:
  explicit DeltaError(DeltaErrorKind kind, PatchStream stream = PatchStream::none);
  // An internal fault, with what the failing part said.
  static DeltaError internal(const std::string& detail);

  DeltaErrorKind kind() const noexcept { return kind_; }
  PatchStream stream() const noexcept { return stream_; }
  // Whether the patch itself is at fault (not the files, nor the machine).
  bool patch_damaged() const noexcept { return kind_ <= DeltaErrorKind::record_version_unknown; }

 private:
  DeltaError(DeltaErrorKind kind, PatchStream stream, const std::string& description);

  DeltaErrorKind kind_;
  PatchStream stream_;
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

// Bytes the engine reads at positions of its choosing, from any of its threads at once: the
// old file and the patch, as apply reads them a window at a time rather than whole.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `out` with the bytes from `offset` on; the engine asks only for bytes within size().
  // A source that cannot (a read error, a file cut short meanwhile) throws, and apply_delta
  // throws that exception on as it was thrown.
  virtual void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

// A source over bytes in memory, which must outlive it.
class BufferSource final : public ByteSource {
 public:
  explicit BufferSource(ByteView bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
  }

 private:
  ByteView bytes_;
};

// Receives the new file's bytes in pieces, in order, once each, on a thread of the engine's,
// while the rest is rebuilt. A piece is valid only during its call. The calls come before
// the rebuilt file has been checked: only apply_delta's return vouches for what they handed
// over. All calls have returned before apply_delta returns or throws. A call that throws
// stops the apply, and apply_delta throws that exception on as it was thrown.
using NewFileSink = std::function<void(ByteView piece)>;

// Old + patch -> new file, handed to `write_out`; returns its size. The patch is read as
// untrusted input: apply_delta throws DeltaError naming the fault for a patch it cannot read,
// and never reads or writes outside its buffers, whatever the patch holds. Where the patch
// carries the record of the files it was made from (every patch make_delta writes does),
// the old file must be that old file (else wrong_old_file, or already_patched) and the
// rebuilt one that new file (else wrong_new_file); a patch without one is applied as the
// format alone allows. Memory stays within a few tens of megabytes whatever the files' sizes.
std::uint64_t apply_delta(const ByteSource& old_file, const ByteSource& patch, const NewFileSink& write_out);

// The same on bytes in memory, the new file returned whole.
Bytes apply_delta(ByteView old_data, ByteView patch);

}  // namespace deltaforge
