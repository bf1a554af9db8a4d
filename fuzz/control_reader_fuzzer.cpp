// The header reader on the raw input, then the control reader on its own: the input supplies
// a declared new size, the plain lengths of the diff and extra data, and raw control triples.
// The fuzzer compresses the three streams itself, so every input reaches the triple checks
// rather than stopping at a bzip2 CRC, and compares the engine with a plain reading of the
// format that never touches bzip2. They must agree on both the outcome and the bytes. The
// control bytes left after the new file is complete go to the record's reader.
//
// Input layout: [0,8) new size as stored in a header, [8,10) and [10,12) diff and extra
// lengths (little-endian, at most 4096), then the control stream's uncompressed bytes.

#include <bzlib.h>

#include <algorithm>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "deltaforge/delta.hpp"
#include "format/file_record.hpp"
#include "fuzz_old_file.hpp"
#include "format/patch_header.hpp"
#include "format/sign_magnitude.hpp"

namespace deltaforge::fuzzing {
namespace {

constexpr std::size_t prefix_size = 12;
constexpr std::size_t triple_size = 3 * detail::integer_size;

// The format read straight from plain streams, written for clarity rather than speed.
std::optional<Bytes> plain_apply(ByteView old_data, std::int64_t new_size, ByteView control, ByteView diff,
                                 ByteView extra) {
  if (new_size < 0) return std::nullopt;
  Bytes out;
  std::int64_t new_pos = 0;
  std::int64_t old_pos = 0;
  while (new_pos < new_size) {
    if (control.size() < triple_size) return std::nullopt;
    const std::int64_t add = detail::decode_integer(control.data());
    const std::int64_t copy = detail::decode_integer(control.data() + 8);
    const std::int64_t seek = detail::decode_integer(control.data() + 16);
    control = control.subspan(triple_size);
    if (add < 0 || copy < 0 || add > new_size - new_pos || copy > new_size - new_pos - add) return std::nullopt;
    if (static_cast<std::uint64_t>(add) > diff.size()) return std::nullopt;
    std::int64_t old_end = 0;
    if (__builtin_add_overflow(old_pos, add, &old_end)) return std::nullopt;
    for (std::int64_t i = 0; i < add; ++i) {
      const std::int64_t at = old_pos + i;
      const bool inside = at >= 0 && at < static_cast<std::int64_t>(old_data.size());
      const std::uint8_t base = inside ? old_data[static_cast<std::size_t>(at)] : 0;
      out.push_back(static_cast<std::uint8_t>(diff[static_cast<std::size_t>(i)] + base));
    }
    diff = diff.subspan(static_cast<std::size_t>(add));
    old_pos = old_end;
    new_pos += add;
    if (static_cast<std::uint64_t>(copy) > extra.size()) return std::nullopt;
    out.insert(out.end(), extra.begin(), extra.begin() + copy);
    extra = extra.subspan(static_cast<std::size_t>(copy));
    new_pos += copy;
    if (__builtin_add_overflow(old_pos, seek, &old_pos)) return std::nullopt;
  }
  // What is left may be the record of the files, which must then fit both.
  try {
    const auto record = detail::decode_record(control);
    if (record && (detail::file_hash(old_data) != record->old_hash || detail::file_hash(out) != record->new_hash))
      return std::nullopt;
  } catch (const DeltaError&) {
    return std::nullopt;
  }
  return out;
}

// Block size 1 rather than the writers' 9: readers accept any level, and the small blocks
// keep libbz2's tables, set up afresh for every input, from dominating the fuzzing time.
Bytes compress(ByteView data) {
  // libbz2 refuses a null source, even for no bytes: keep one spare byte.
  std::vector<char> in(data.size() + 1);
  std::copy(data.begin(), data.end(), in.begin());
  Bytes out(data.size() + data.size() / 100 + 600);
  auto out_size = static_cast<unsigned int>(out.size());
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &out_size, in.data(),
                               static_cast<unsigned int>(data.size()), 1, 0, 0) != BZ_OK)
    std::abort();
  out.resize(out_size);
  return out;
}

std::size_t small_length(const std::uint8_t* bytes) {
  return static_cast<std::size_t>(bytes[0] | (bytes[1] << 8)) % 4097;
}

void put_integer(Bytes& out, std::size_t value) {
  std::uint8_t bytes[detail::integer_size];
  detail::encode_integer(static_cast<std::int64_t>(value), bytes);
  out.insert(out.end(), bytes, bytes + detail::integer_size);
}

void check_header_reader(ByteView input) {
  try {
    const auto header = detail::decode_header(input);
    const auto available = input.size() - detail::header_size;
    const bool sane = header.control_length >= 0 && header.diff_length >= 0 && header.new_size >= 0 &&
                      static_cast<std::uint64_t>(header.control_length) <= available &&
                      static_cast<std::uint64_t>(header.diff_length) <=
                          available - static_cast<std::uint64_t>(header.control_length);
    if (!sane) std::abort();
  } catch (const DeltaError&) {
  }
}

void check_control_reader(ByteView input) {
  if (input.size() < prefix_size) return;
  Bytes diff(small_length(input.data() + 8));
  for (std::size_t i = 0; i < diff.size(); ++i) diff[i] = static_cast<std::uint8_t>(i * 31);
  Bytes extra(small_length(input.data() + 10));
  for (std::size_t i = 0; i < extra.size(); ++i) extra[i] = static_cast<std::uint8_t>('A' + i % 26);
  const ByteView control = input.subspan(prefix_size);

  const Bytes control_z = compress(control);
  const Bytes diff_z = compress(diff);
  const Bytes extra_z = compress(extra);
  Bytes patch(detail::patch_magic.begin(), detail::patch_magic.end());
  put_integer(patch, control_z.size());
  put_integer(patch, diff_z.size());
  patch.insert(patch.end(), input.begin(), input.begin() + 8);  // the new size exactly as given
  for (const Bytes* part : {&control_z, &diff_z, &extra_z}) patch.insert(patch.end(), part->begin(), part->end());

  std::optional<Bytes> engine;
  try {
    engine = apply_delta(fuzz_old_file(), patch);
  } catch (const DeltaError&) {
  }
  const auto plain = plain_apply(fuzz_old_file(), detail::decode_integer(input.data()), control, diff, extra);
  if (engine != plain) std::abort();
}

}  // namespace
}  // namespace deltaforge::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const deltaforge::ByteView input(data, size);
  deltaforge::fuzzing::check_header_reader(input);
  deltaforge::fuzzing::check_control_reader(input);
  return 0;
}
