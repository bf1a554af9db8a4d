// The input is a whole patch, applied to a small fixed old file. Whatever it holds, the
// engine must either rebuild exactly the size the header declares or throw DeltaError; the
// sanitizers and libFuzzer's allocation limit catch every other misbehaviour.

#include <cstdint>
#include <cstdlib>

#include "deltaforge/delta.hpp"
#include "fuzz_old_file.hpp"
#include "format/patch_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace deltaforge;
  const ByteView patch(data, size);
  try {
    const Bytes rebuilt = apply_delta(fuzzing::fuzz_old_file(), patch);
    const auto header = detail::decode_header(patch);
    if (rebuilt.size() != static_cast<std::uint64_t>(header.new_size)) std::abort();
  } catch (const DeltaError&) {
    // A patch it cannot read: the expected outcome for almost every input.
  }
  return 0;
}
