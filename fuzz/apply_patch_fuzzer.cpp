// The input is a whole patch, applied to a small fixed old file. Whatever it holds, the
// engine must either rebuild exactly the size the header declares or throw DeltaError; the
// sanitizers and libFuzzer's allocation limit catch every other misbehaviour. Applied again
// with the output handed over in pieces, it must give the same bytes or the same refusal.

#include <cstdint>
#include <cstdlib>

#include "deltaforge/delta.hpp"
#include "fuzz_old_file.hpp"
#include "patch_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace deltaforge;
  const ByteView patch(data, size);
  bool accepted = false;
  Bytes rebuilt;
  try {
    rebuilt = apply_delta(fuzzing::fuzz_old_file(), patch);
    const auto header = detail::decode_header(patch);
    if (rebuilt.size() != static_cast<std::uint64_t>(header.new_size)) std::abort();
    accepted = true;
  } catch (const DeltaError&) {
    // A patch it cannot read: the expected outcome for almost every input.
  }

  Bytes pieces;
  try {
    const std::uint64_t count = apply_delta(fuzzing::fuzz_old_file(), patch, [&pieces](ByteView piece) {
      pieces.insert(pieces.end(), piece.begin(), piece.end());
    });
    if (!accepted || count != pieces.size() || pieces != rebuilt) std::abort();
  } catch (const DeltaError&) {
    if (accepted) std::abort();
  }
  return 0;
}
