// Handing the new file out while it is rebuilt: the pieces cover it once and in order,
// the caller's failure comes back as it was thrown, and a patch that fails its checks is
// still refused though its bytes were handed out.

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <stdexcept>
#include <vector>

#include "bzip2/compress.hpp"
#include "format/control_triple.hpp"
#include "deltaforge/delta.hpp"
#include "format/patch_header.hpp"
#include "format/sign_magnitude.hpp"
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
  const Bytes control_z = bzip2::compress(control);
  const Bytes diff_z = bzip2::compress(diff);
  const Bytes extra_z = bzip2::compress({});
  const detail::PatchHeader header{static_cast<std::int64_t>(control_z.size()), static_cast<std::int64_t>(diff_z.size()),
                                   static_cast<std::int64_t>(old_file.size())};
  const auto header_bytes = detail::encode_header(header);
  return testing::concat({header_bytes, control_z, diff_z, extra_z});
}

struct Handed {
  std::vector<std::size_t> sizes;
  Bytes joined;
};

Bytes applied_handing_out(ByteView old_file, ByteView patch, Handed& handed) {
  const std::uint64_t size = apply_delta(BufferSource(old_file), BufferSource(patch), [&handed](ByteView piece) {
    handed.sizes.push_back(piece.size());
    handed.joined.insert(handed.joined.end(), piece.begin(), piece.end());
  });
  EXPECT_EQ(size, handed.joined.size());
  return handed.joined;
}

TEST(WriteOut, HandsOutTheWholeNewFileOnceInOrder) {
  const struct {
    const char* name;
    std::size_t size;
  } cases[] = {
      {"several pieces and a short last one", 9 * mib + 123},
      {"a whole number of pieces", 8 * mib},
      {"more pieces than the ring holds", 29 * mib + 5},
      {"one short piece", 5'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes old_file = testing::random_bytes(c.size, 81);
    Handed handed;
    const Bytes rebuilt = applied_handing_out(old_file, raising_patch(old_file), handed);
    ASSERT_EQ(rebuilt.size(), old_file.size());
    for (std::size_t i = 0; i < rebuilt.size(); ++i) {
      const auto expected = static_cast<std::uint8_t>(old_file[i] + (i % 4099 == 0 ? 1 : 0));
      ASSERT_EQ(rebuilt[i], expected) << "at " << i;
    }
    for (std::size_t i = 0; i + 1 < handed.sizes.size(); ++i) {
      EXPECT_EQ(handed.sizes[i] % 4096, 0U) << "piece " << i << " ends off a disk block";
    }
  }
}

TEST(WriteOut, NothingIsHandedOutForAnEmptyFile) {
  Handed handed;
  EXPECT_TRUE(applied_handing_out({}, raising_patch({}), handed).empty());
  EXPECT_TRUE(handed.sizes.empty());
}

struct DiskFull : std::runtime_error {
  DiskFull() : std::runtime_error("disk full") {}
};

TEST(WriteOut, TheCallersFailureComesBackAsItWasThrown) {
  const Bytes old_file = testing::random_bytes(9 * mib, 82);
  int calls = 0;
  const auto failing = [&calls](ByteView) {
    ++calls;
    throw DiskFull();
  };
  EXPECT_THROW(apply_delta(BufferSource(old_file), BufferSource(raising_patch(old_file)), failing), DiskFull);
  EXPECT_EQ(calls, 1) << "pieces were handed out after a call failed";
}

// A source whose reads from `failing_from` on fail, as a disk's might.
class FailingSource final : public ByteSource {
 public:
  FailingSource(ByteView bytes, std::uint64_t failing_from) : bytes_(bytes), failing_from_(failing_from) {}
  std::uint64_t size() const override { return bytes_.size(); }
  void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (offset + out.size() > failing_from_) throw DiskFull();
    bytes_.read_at(offset, out);
  }

 private:
  BufferSource bytes_;
  std::uint64_t failing_from_;
};

TEST(WriteOut, AFailingReadOfEitherInputComesBackAsItWasThrown) {
  Bytes old_file = testing::record_bytes(12 * mib, 84);
  Bytes new_file = old_file;
  for (std::size_t i = 300; i < new_file.size(); i += 100'003) new_file[i] ^= 0x21;
  const Bytes patch = make_delta(old_file, new_file);
  const auto ignore = [](ByteView) {};
  for (const std::uint64_t from : {std::uint64_t{0}, std::uint64_t{5 * mib}, std::uint64_t{old_file.size() - 1}}) {
    SCOPED_TRACE(from);
    EXPECT_THROW(apply_delta(FailingSource(old_file, from), BufferSource(patch), ignore), DiskFull);
  }
  for (const std::uint64_t from : {std::uint64_t{0}, std::uint64_t{40}, std::uint64_t{patch.size() - 1}}) {
    SCOPED_TRACE(from);
    EXPECT_THROW(apply_delta(BufferSource(old_file), FailingSource(patch, from), ignore), DiskFull);
  }
}

TEST(WriteOut, RunsTooManyForOnePieceAreAddedAllTheSame) {
  // 100,000 runs of 8 bytes, each from another place in the old file: more than a piece
  // records, so that its last ones are added as it is filled.
  const Bytes old_file = testing::random_bytes(1 << 20, 85);
  constexpr std::int64_t runs = 100'000;
  constexpr std::int64_t run = 8;
  Bytes control(static_cast<std::size_t>(runs) * detail::triple_size);
  Bytes diff(static_cast<std::size_t>(runs * run));
  Bytes expected;
  std::int64_t old_pos = 0;
  for (std::int64_t i = 0; i < runs; ++i) {
    const std::int64_t next = (i + 1) * 7'919 % (static_cast<std::int64_t>(old_file.size()) - run);
    std::uint8_t* triple = control.data() + i * static_cast<std::int64_t>(detail::triple_size);
    detail::encode_integer(run, triple);
    detail::encode_integer(next - (old_pos + run), triple + 16);
    for (std::int64_t j = 0; j < run; ++j) {
      diff[static_cast<std::size_t>(i * run + j)] = static_cast<std::uint8_t>(i + j);
      expected.push_back(static_cast<std::uint8_t>(old_file[static_cast<std::size_t>(old_pos + j)] + i + j));
    }
    old_pos = next;
  }
  const Bytes control_z = bzip2::compress(control);
  const Bytes diff_z = bzip2::compress(diff);
  const detail::PatchHeader header{static_cast<std::int64_t>(control_z.size()), static_cast<std::int64_t>(diff_z.size()),
                                   runs * run};
  const auto header_bytes = detail::encode_header(header);
  const Bytes patch = testing::concat({header_bytes, control_z, diff_z, bzip2::compress({})});
  EXPECT_EQ(apply_delta(old_file, patch), expected);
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
