// Handing the new file out while it is rebuilt: the pieces cover it once and in order,
// the caller's failure comes back as it was thrown, and a patch that fails its checks is
// still refused though its bytes were handed out.

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <vector>

#include "bzip2/compress.hpp"
#include "control_triple.hpp"
#include "deltaforge/delta.hpp"
#include "patch_header.hpp"
#include "sign_magnitude.hpp"
#include "test_data.hpp"

namespace deltaforge {
namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

// A patch of one triple that makes the new file from all of `old_file`, every 4099th byte
// raised by one. Its control stream holds no record of the files, so nothing is checked.
Bytes raising_patch(const Bytes& old_file) {
  Bytes control(detail::triple_size);
  detail::encode_integer(static_cast<std::int64_t>(old_file.size()), control.data());
  Bytes diff(old_file.size());
  for (std::size_t i = 0; i < diff.size(); i += 4099) diff[i] = 1;
  const Bytes control_z = detail::bzip2_compress(control);
  const Bytes diff_z = detail::bzip2_compress(diff);
  const Bytes extra_z = detail::bzip2_compress({});
  const detail::PatchHeader header{static_cast<std::int64_t>(control_z.size()), static_cast<std::int64_t>(diff_z.size()),
                                   static_cast<std::int64_t>(old_file.size())};
  const auto header_bytes = detail::encode_header(header);
  return testing::concat({header_bytes, control_z, diff_z, extra_z});
}

struct Handed {
  std::vector<ByteView> pieces;
  Bytes joined;
};

Bytes applied_handing_out(ByteView old_file, ByteView patch, Handed& handed) {
  ApplyOptions options;
  options.write_out = [&handed](ByteView piece) {
    handed.pieces.push_back(piece);
    handed.joined.insert(handed.joined.end(), piece.begin(), piece.end());
  };
  return apply_delta(old_file, patch, options);
}

TEST(WriteOut, HandsOutTheWholeNewFileOnceInOrder) {
  const struct {
    const char* name;
    std::size_t size;
  } cases[] = {
      {"several pieces and a short last one", 9 * mib + 123},
      {"a whole number of pieces", 8 * mib},
      {"one short piece", 5'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes old_file = testing::random_bytes(c.size, 81);
    Handed handed;
    const Bytes rebuilt = applied_handing_out(old_file, raising_patch(old_file), handed);
    ASSERT_EQ(rebuilt.size(), old_file.size());
    EXPECT_EQ(rebuilt[4099], static_cast<std::uint8_t>(old_file[4099] + 1));
    EXPECT_EQ(handed.joined, rebuilt);
    for (std::size_t i = 0; i + 1 < handed.pieces.size(); ++i) {
      EXPECT_EQ(handed.pieces[i].size() % 4096, 0U) << "piece " << i << " ends off a disk block";
    }
    // The pieces are the returned file's own bytes, handed out before it was returned.
    ASSERT_FALSE(handed.pieces.empty());
    EXPECT_EQ(handed.pieces.front().data(), rebuilt.data());
  }
}

TEST(WriteOut, NothingIsHandedOutForAnEmptyFile) {
  Handed handed;
  EXPECT_TRUE(applied_handing_out({}, raising_patch({}), handed).empty());
  EXPECT_TRUE(handed.pieces.empty());
}

TEST(WriteOut, TheCallersFailureComesBackAsItWasThrown) {
  struct DiskFull : std::runtime_error {
    DiskFull() : std::runtime_error("disk full") {}
  };
  const Bytes old_file = testing::random_bytes(9 * mib, 82);
  int calls = 0;
  ApplyOptions options;
  options.write_out = [&calls](ByteView) {
    ++calls;
    throw DiskFull();
  };
  EXPECT_THROW(apply_delta(old_file, raising_patch(old_file), options), DiskFull);
  EXPECT_EQ(calls, 1) << "pieces were handed out after a call failed";
}

TEST(WriteOut, APatchThatFailsItsCheckIsRefusedThoughItsBytesWereHandedOut) {
  Bytes old_file = testing::record_bytes(50'000, 83);
  Bytes new_file = old_file;
  for (std::size_t i = 300; i < new_file.size(); i += 2'001) new_file[i] ^= 0x33;
  const Bytes patch = make_delta(old_file, new_file);
  old_file[10] ^= 1;  // the record names another old file
  Handed handed;
  try {
    applied_handing_out(old_file, patch, handed);
    FAIL() << "the patch was applied to another old file";
  } catch (const DeltaError& error) {
    EXPECT_EQ(error.kind(), DeltaErrorKind::wrong_old_file);
  }
}

}  // namespace
}  // namespace deltaforge
