// Crafted patches: each must fail with a DeltaError, never crash or read out of bounds
// (run under the sanitizer preset to prove the latter).

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "bzip2/compress.hpp"
#include "deltaforge/delta.hpp"
#include "format/sign_magnitude.hpp"
#include "test_data.hpp"

namespace deltaforge {
namespace {

constexpr std::int64_t max_int = std::numeric_limits<std::int64_t>::max();

struct Triple {
  std::int64_t diff, extra, seek;
};

void put(Bytes& out, std::int64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  detail::encode_integer(value, bytes.data());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A patch from its parts; the header's lengths are the real ones unless overridden.
struct PatchParts {
  std::vector<Triple> triples;
  Bytes diff;
  Bytes extra;
  std::int64_t new_size = 0;

  Bytes build() const { return build_with({}, {}); }

  Bytes build_with(std::optional<std::int64_t> control_length, std::optional<std::int64_t> diff_length) const {
    Bytes control;
    for (const auto& t : triples) {
      put(control, t.diff);
      put(control, t.extra);
      put(control, t.seek);
    }
    const Bytes control_z = bzip2::compress(control);
    const Bytes diff_z = bzip2::compress(diff);
    const Bytes extra_z = bzip2::compress(extra);
    Bytes patch{'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    put(patch, control_length.value_or(static_cast<std::int64_t>(control_z.size())));
    put(patch, diff_length.value_or(static_cast<std::int64_t>(diff_z.size())));
    put(patch, new_size);
    for (const Bytes* part : {&control_z, &diff_z, &extra_z}) patch.insert(patch.end(), part->begin(), part->end());
    return patch;
  }
};

const Bytes old_data = {10, 20, 30, 40, 50, 60, 70, 80};

// A valid patch: 4 bytes coded against old[0..4), 2 literal bytes, then 2 against old[6..8).
PatchParts good_parts() { return {{{4, 2, 2}, {2, 0, 0}}, {1, 1, 1, 1, 0, 0}, {7, 7}, 8}; }

struct HostileCase {
  std::string name;
  Bytes patch;
  DeltaErrorKind kind;
  PatchStream stream = PatchStream::none;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const HostileCase& test_case, std::ostream* out) { *out << test_case.name; }


Bytes with_byte(Bytes patch, std::size_t at, std::uint8_t value) {
  patch.at(at) = value;
  return patch;
}

Bytes truncated(Bytes patch, std::size_t size) {
  patch.resize(size);
  return patch;
}

// The header of a good patch followed by bytes that are no bzip2 stream at all.
Bytes garbage_streams(const Bytes& good) {
  Bytes patch(good.begin(), good.begin() + 32);
  for (std::size_t i = 32; i < good.size(); ++i) patch.push_back(static_cast<std::uint8_t>(i * 7));
  return patch;
}

std::vector<HostileCase> hostile_cases() {
  const Bytes good = good_parts().build();
  auto parts = [](auto mutate) {
    PatchParts p = good_parts();
    mutate(p);
    return p.build();
  };
  using enum DeltaErrorKind;
  return {
      {"empty_file", {}, patch_too_short},
      {"short_header", truncated(good, 31), patch_too_short},
      {"bad_magic", with_byte(good, 7, '3'), not_a_patch},
      {"negative_control_length", good_parts().build_with(-1, {}), negative_header_field},
      {"negative_diff_length", good_parts().build_with({}, -5), negative_header_field},
      {"negative_new_size", parts([](PatchParts& p) { p.new_size = -8; }), negative_header_field},
      {"control_length_past_end", good_parts().build_with(1 << 20, {}), streams_past_end},
      {"diff_length_past_end", good_parts().build_with({}, max_int), streams_past_end},
      {"negative_diff_run", parts([](PatchParts& p) { p.triples[0].diff = -4; }), negative_run},
      {"negative_extra_run", parts([](PatchParts& p) { p.triples[0].extra = -1; }), negative_run},
      {"diff_run_past_new_size", parts([](PatchParts& p) { p.triples[0].diff = 9; }), run_past_new_size},
      {"extra_run_past_new_size", parts([](PatchParts& p) { p.triples[0].extra = max_int; }), run_past_new_size},
      {"seek_overflows", parts([](PatchParts& p) { p.triples = {{0, 1, max_int}, {0, 1, max_int}, {6, 0, 0}}; }),
       old_position_overflow},
      {"old_cursor_overflows", parts([](PatchParts& p) { p.triples = {{0, 2, max_int - 3}, {6, 0, 0}}; }),
       old_position_overflow},
      {"control_ends_early", parts([](PatchParts& p) { p.triples.pop_back(); }), stream_ends_early,
       PatchStream::control},
      {"control_triple_cut", parts([](PatchParts& p) { p.new_size = 100; }), stream_ends_early, PatchStream::control},
      {"diff_stream_short", parts([](PatchParts& p) { p.diff.resize(3); }), stream_ends_early, PatchStream::diff},
      {"extra_stream_short", parts([](PatchParts& p) { p.extra.resize(1); }), stream_ends_early, PatchStream::extra},
      {"huge_new_size_no_data", parts([](PatchParts& p) {
         p.new_size = std::int64_t{1} << 40;
         p.triples = {{std::int64_t{1} << 39, 0, 0}};
       }),
       stream_ends_early, PatchStream::diff},
      {"corrupt_extra_stream", with_byte(good, good.size() - 30, 0xFF), stream_corrupt, PatchStream::extra},
      {"garbage_streams", garbage_streams(good), stream_corrupt, PatchStream::control},
      {"streams_cut_off", truncated(good, good.size() - 20), stream_cut_off, PatchStream::extra},
  };
}

class HostilePatch : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostilePatch, FailsWithItsKindOfFault) {
  try {
    apply_delta(old_data, GetParam().patch);
    FAIL() << "the patch was accepted";
  } catch (const DeltaError& error) {
    EXPECT_EQ(error.kind(), GetParam().kind) << error.what();
    EXPECT_EQ(error.stream(), GetParam().stream) << error.what();
    EXPECT_TRUE(error.patch_damaged());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostilePatch, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& test_case) { return test_case.param.name; });

TEST(CraftedPatch, GoodPatchApplies) {
  EXPECT_EQ(apply_delta(old_data, good_parts().build()), (Bytes{11, 21, 31, 41, 7, 7, 70, 80}));
}

TEST(CraftedPatch, OldBytesOutsideTheOldFileAddNothing) {
  PatchParts p;
  // Start 2 bytes before the old file and run 3 bytes past its end.
  p.triples = {{0, 0, -2}, {13, 0, 0}};
  p.diff = Bytes(13, 1);
  p.new_size = 13;
  EXPECT_EQ(apply_delta(old_data, p.build()), (Bytes{1, 1, 11, 21, 31, 41, 51, 61, 71, 81, 1, 1, 1}));
}

TEST(CraftedPatch, TriplesAfterTheEndAndTrailingBytesAreIgnored) {
  PatchParts p = good_parts();
  p.triples.push_back({-1, -1, max_int});
  Bytes patch = p.build();
  patch.push_back(0xAB);
  EXPECT_EQ(apply_delta(old_data, patch), (Bytes{11, 21, 31, 41, 7, 7, 70, 80}));
}

// A patch damaged anywhere in its streams, one bit at a time, is refused, or (where the bit
// changes nothing, such as padding) rebuilds the file exactly: a damaged download must never
// give a wrong file reported as success.
TEST(DamagedPatch, IsRefusedOrChangesNothing) {
  const Bytes old_file = testing::record_bytes(20'000, 51);
  Bytes new_file = old_file;
  for (std::size_t i = 100; i < new_file.size(); i += 997) new_file[i] = static_cast<std::uint8_t>(new_file[i] + 1);
  const Bytes inserted = testing::record_bytes(3'000, 52);
  new_file.insert(new_file.begin() + 9'000, inserted.begin(), inserted.end());
  const Bytes patch = make_delta(old_file, new_file);
  ASSERT_EQ(apply_delta(old_file, patch), new_file);

  std::size_t refused = 0;
  const std::size_t first_bit = 256;  // past the 32-byte header
  for (std::size_t bit = first_bit; bit < patch.size() * 8; ++bit) {
    Bytes damaged = patch;
    damaged[bit / 8] = static_cast<std::uint8_t>(damaged[bit / 8] ^ (1U << (bit % 8)));
    try {
      EXPECT_EQ(apply_delta(old_file, damaged), new_file) << "bit " << bit << " flipped gave a wrong file";
    } catch (const DeltaError&) {
      ++refused;
    }
  }
  EXPECT_GT(refused, (patch.size() * 8 - first_bit) * 9 / 10);
}

}  // namespace
}  // namespace deltaforge
