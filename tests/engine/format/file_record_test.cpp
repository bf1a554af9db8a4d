// The record of the two files at the end of a patch's control stream: what it refuses, what
// it leaves as it was, and that readers of the format pass over it.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bzip2/compress.hpp"
#include "bzip2/decompress.hpp"
#include "deltaforge/delta.hpp"
#include "format/file_record.hpp"
#include "format/patch_header.hpp"
#include "format/sign_magnitude.hpp"
#include "libbz2_decode.hpp"
#include "test_data.hpp"

namespace deltaforge {
namespace {

struct Pair {
  Bytes old_file;
  Bytes new_file;
  Bytes patch;
};

// An old file, a new one edited here and there with a passage inserted, and their patch.
const Pair& pair() {
  // Built on the first call and shared by every test that calls pair(), so make_delta runs once
  // for these files; a test that alters one of them works on a copy.
  static const Pair instance = [] {
    Pair made;
    made.old_file = testing::record_bytes(60'000, 71);
    made.new_file = made.old_file;
    // XOR with a nonzero value is sure to change the byte. From 500 in steps of 4,001 this makes
    // 15 edits, the last at 56,514.
    for (std::size_t i = 500; i < made.new_file.size(); i += 4'001) made.new_file[i] ^= 0x5A;
    const Bytes inserted = testing::random_bytes(700, 72);
    // The insertion makes the new file 60,700 bytes long and puts everything after it 700 bytes
    // further on than in the old file, so one alignment cannot cover both sides.
    made.new_file.insert(made.new_file.begin() + 20'000, inserted.begin(), inserted.end());
    made.patch = make_delta(made.old_file, made.new_file);
    return made;
  }();
  return instance;
}

// Applies the patch and returns the kind of the DeltaError it throws. An empty sink selects the
// overload that returns the new file whole, a filled one the overload that hands it out in pieces.
// Exceptions of other types pass through to gtest, which fails the test.
DeltaErrorKind refusal_of(ByteView old_data, ByteView patch, const NewFileSink& write_out = {}) {
  try {
    if (write_out) {
      apply_delta(BufferSource(old_data), BufferSource(patch), write_out);
    } else {
      apply_delta(old_data, patch);
    }
  } catch (const DeltaError& error) {
    EXPECT_FALSE(std::string(error.what()).empty());
    return error.kind();
  }
  // The failure is already recorded here, so the test fails even if the caller compares the
  // returned value with a kind that happens to equal it.
  ADD_FAILURE() << "the patch was applied";
  return DeltaErrorKind::internal;
}

// The limit is 1 MiB of output: a stream that unpacks to more is reported as a failure and yields
// no bytes, so larger files must not come through here.
Bytes decompress(ByteView compressed) {
  std::optional<Bytes> out = testing::libbz2_decode(compressed, std::size_t{1} << 20);
  EXPECT_TRUE(out.has_value()) << "libbz2 refused the stream";
  return out.value_or(Bytes{});
}

// A patch's three streams, uncompressed.
struct Streams {
  Bytes control, diff, extra;
};

// The control stream alone, which stays small where the other two would not.
Bytes control_of(ByteView patch) {
  const auto header = detail::decode_header(patch);
  return decompress(patch.subspan(detail::header_size, static_cast<std::size_t>(header.control_length)));
}

Streams streams_of(ByteView patch) {
  const auto header = detail::decode_header(patch);
  // The header is followed by the control, diff and extra streams in that order. Only the first
  // two lengths are read from the header; the extra stream is whatever remains.
  const auto control_end = detail::header_size + static_cast<std::size_t>(header.control_length);
  const auto diff_end = control_end + static_cast<std::size_t>(header.diff_length);
  return {control_of(patch), decompress(patch.subspan(control_end, diff_end - control_end)),
          decompress(patch.subspan(diff_end))};
}

// The same patch with its control stream replaced.
Bytes with_control(ByteView patch, ByteView control) {
  const auto header = detail::decode_header(patch);
  const Bytes control_z = bzip2::compress(control);
  // The other header fields are kept, and the length stored is that of the compressed stream. The
  // diff and extra streams are carried over still compressed, so the old control length has to be
  // used to find where they begin.
  detail::PatchHeader changed = header;
  changed.control_length = static_cast<std::int64_t>(control_z.size());
  const auto header_bytes = detail::encode_header(changed);
  return testing::concat({header_bytes, control_z,
                          patch.subspan(detail::header_size + static_cast<std::size_t>(header.control_length))});
}

// The control stream must hold at least record_size bytes, or the end iterator would fall before
// its beginning.
Bytes without_record(const Bytes& control) { return Bytes(control.begin(), control.end() - detail::record_size); }

TEST(FileRecord, RefusesEveryOldFileButTheOneThePatchWasMadeFrom) {
  const Pair& p = pair();
  Bytes changed = p.old_file;
  // The length stays the same, so only the content can give this file away.
  changed[changed.size() / 2] ^= 1;
  Bytes longer = p.old_file;
  longer.push_back('\n');
  const struct {
    const char* name;
    Bytes old_file;
    DeltaErrorKind kind;
  } cases[] = {
      {"one byte changed in the middle", changed, DeltaErrorKind::wrong_old_file},
      {"one byte short", Bytes(p.old_file.begin(), p.old_file.end() - 1), DeltaErrorKind::wrong_old_file},
      {"one byte longer", longer, DeltaErrorKind::wrong_old_file},
      {"the new file itself", p.new_file, DeltaErrorKind::already_patched},
      {"empty", {}, DeltaErrorKind::wrong_old_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of(c.old_file, p.patch), c.kind);
  }
  // The right old file still applies, which shows that the refusals above come from the old files
  // and not from the patch.
  EXPECT_EQ(apply_delta(p.old_file, p.patch), p.new_file);
}

TEST(FileRecord, IsThreeTriplesThatTakeNoByteAfterTheOnesThatMakeTheFile) {
  const Pair& p = pair();
  const Bytes control = streams_of(p.patch).control;
  // Must stop the test, as last() needs at least that many bytes. Being strictly greater, it also
  // shows that something precedes the record.
  ASSERT_GT(control.size(), detail::record_size);
  const ByteView record = ByteView(control).last(detail::record_size);
  EXPECT_EQ(detail::decode_record(record), detail::record_of(p.old_file, p.new_file));
  std::int64_t seeks = 0;
  // A triple is three integers of eight bytes: add length, copy length, seek. Both lengths are
  // zero, so the record's content can only lie in the seeks.
  for (std::size_t at = 0; at < record.size(); at += 24) {
    EXPECT_EQ(detail::decode_integer(record.data() + at), 0);
    EXPECT_EQ(detail::decode_integer(record.data() + at + 8), 0);
    const std::int64_t seek = detail::decode_integer(record.data() + at + 16);
    EXPECT_GE(seek, 0);
    EXPECT_LT(seek, std::int64_t{1} << 58);
    seeks += seek;
  }
  // A reader that adds each seek to its old position thus moves less than 2^61 in all, far from
  // overflowing 64 bits.
  EXPECT_LT(seeks, std::int64_t{1} << 61);
}

// A reader that takes every triple to the control stream's end, then checks that the diff
// and extra streams were used up exactly; the format read as plainly as it can be.
Bytes read_every_triple(ByteView old_data, ByteView patch) {
  const Streams s = streams_of(patch);
  Bytes out;
  std::size_t diff_at = 0;
  std::size_t extra_at = 0;
  std::int64_t old_pos = 0;
  EXPECT_EQ(s.control.size() % 24, 0U);
  for (std::size_t at = 0; at + 24 <= s.control.size(); at += 24) {
    const std::int64_t add = detail::decode_integer(s.control.data() + at);
    const std::int64_t copy = detail::decode_integer(s.control.data() + at + 8);
    for (std::int64_t i = 0; i < add; ++i, ++old_pos) {
      // Positions outside the old file count as zero, so the diff byte is then taken as it is.
      const bool inside = old_pos >= 0 && old_pos < static_cast<std::int64_t>(old_data.size());
      // The cast keeps the sum modulo 256: a diff byte of 0xFF and an old byte of 2 give 1. A diff
      // stream that is too short makes at() throw, which fails the test.
      out.push_back(static_cast<std::uint8_t>(s.diff.at(diff_at++) + (inside ? old_data[static_cast<std::size_t>(old_pos)] : 0)));
    }
    for (std::int64_t i = 0; i < copy; ++i) out.push_back(s.extra.at(extra_at++));
    // The seek counts from the end of the added bytes: from 0, an add of 10 and a seek of -4 lead
    // to 6.
    old_pos += detail::decode_integer(s.control.data() + at + 16);
  }
  EXPECT_EQ(diff_at, s.diff.size());
  EXPECT_EQ(extra_at, s.extra.size());
  return out;
}

TEST(FileRecord, AReaderOfEveryTripleAppliesOurPatches) {
  const Pair& p = pair();
  EXPECT_EQ(read_every_triple(p.old_file, p.patch), p.new_file);
  const Bytes empty_to_data = make_delta({}, p.new_file);
  EXPECT_EQ(read_every_triple({}, empty_to_data), p.new_file);
}

TEST(FileRecord, APatchWithoutOneAppliesToAnyOldFile) {
  const Pair& p = pair();
  const Bytes bare = with_control(p.patch, without_record(streams_of(p.patch).control));
  EXPECT_EQ(apply_delta(p.old_file, bare), p.new_file);
  Bytes other = p.old_file;
  other[10] ^= 1;
  const Bytes rebuilt = apply_delta(other, bare);
  // The lengths come from the patch, so a wrong old file still gives 60,700 bytes; only the
  // content differs, and without a record nothing notices.
  EXPECT_EQ(rebuilt.size(), p.new_file.size());
  EXPECT_NE(rebuilt, p.new_file);
}

TEST(FileRecord, AWrongNewFileHashIsRefusedAfterRebuilding) {
  const Pair& p = pair();
  detail::FileRecord record = detail::record_of(p.old_file, p.new_file);
  // The old file's part of the record stays right, so the old file is accepted and the refusal
  // must come from comparing the new one.
  record.new_hash ^= 1;
  const Bytes control = testing::concat({without_record(streams_of(p.patch).control), detail::encode_record(record)});
  EXPECT_EQ(refusal_of(p.old_file, with_control(p.patch, control)), DeltaErrorKind::wrong_new_file);
}

// Handed out while it is rebuilt, the new file is hashed a piece at a time, on another
// thread: the record checks it all the same.
TEST(FileRecord, ANewFileHandedOutInPiecesIsCheckedWhole) {
  const Bytes old_file = testing::record_bytes(9'000'000, 74);
  Bytes new_file = old_file;
  for (std::size_t i = 700; i < new_file.size(); i += 300'007) new_file[i] ^= 0x41;
  const Bytes patch = make_delta(old_file, new_file);
  // Takes control_of rather than streams_of: diff and extra together unpack to 9,000,000 bytes, so
  // at least one of them exceeds the limit in decompress.
  const Bytes triples = without_record(control_of(patch));
  detail::FileRecord record = detail::record_of(old_file, new_file);
  record.new_hash ^= 1;
  const Bytes wrong_hash = with_control(patch, testing::concat({triples, detail::encode_record(record)}));

  std::size_t pieces = 0;
  Bytes written;
  const auto write_out = [&](ByteView piece) {
    ++pieces;
    written.insert(written.end(), piece.begin(), piece.end());
  };
  EXPECT_EQ(apply_delta(BufferSource(old_file), BufferSource(patch), write_out), new_file.size());
  EXPECT_GT(pieces, 1U);
  // Compared before the next call, which passes the same sink and may append to `written` again.
  EXPECT_EQ(written, new_file);
  EXPECT_EQ(refusal_of(old_file, wrong_hash, write_out), DeltaErrorKind::wrong_new_file);
}

TEST(FileHasher, HashesPiecesAsFileHashDoesTheirWhole) {
  const Bytes data = testing::random_bytes(5'000, 75);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{240}, std::size_t{4'999}}) {
    detail::FileHasher hasher;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      // The last piece is cut to what is left: pieces of 4,999 are followed by one of a single
      // byte.
      hasher.add(ByteView(data).subspan(at, std::min(piece, data.size() - at)));
    }
    EXPECT_EQ(hasher.hash(), detail::file_hash(data)) << "pieces of " << piece;
  }
  // A hasher that was given nothing must agree with the hash of an empty file.
  EXPECT_EQ(detail::FileHasher().hash(), detail::file_hash({}));
}

TEST(FileRecord, ARecordCutShortOrMalformedIsADamagedPatch) {
  const Pair& p = pair();
  const Bytes triples = without_record(streams_of(p.patch).control);
  const Bytes record = detail::encode_record(detail::record_of(p.old_file, p.new_file));
  // Returns a copy of the valid record with one byte replaced. Offsets are written as triple +
  // field + byte: 24 + 16 + 7 is the top byte of the second triple's seek.
  const auto changed = [&](std::size_t at, std::uint8_t value) {
    Bytes bytes = record;
    bytes[at] = value;
    return bytes;
  };
  const struct {
    const char* name;
    Bytes trailing;
    DeltaErrorKind kind;
  } cases[] = {
      {"cut within its first lengths", Bytes(record.begin(), record.begin() + 9), DeltaErrorKind::record_cut_off},
      {"cut within its marker", Bytes(record.begin(), record.begin() + 17), DeltaErrorKind::record_cut_off},
      {"cut after its first triple", Bytes(record.begin(), record.begin() + 24), DeltaErrorKind::record_cut_off},
      {"cut by one byte", Bytes(record.begin(), record.end() - 1), DeltaErrorKind::record_cut_off},
      {"followed by another byte", testing::concat({record, Bytes{0}}), DeltaErrorKind::record_overlong},
      {"a length that is not zero", changed(24 + 8, 1), DeltaErrorKind::record_malformed},
      {"a seek whose top byte is set", changed(24 + 16 + 7, 0x80), DeltaErrorKind::record_malformed},
      {"an unused byte of the last seek set", changed(48 + 16 + 5, 1), DeltaErrorKind::record_malformed},
      {"an unknown version", changed(16 + 2, 2), DeltaErrorKind::record_version_unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old file and the triples before the record are valid in every case, so the trailing
    // bytes alone decide the kind of error.
    EXPECT_EQ(refusal_of(p.old_file, with_control(p.patch, testing::concat({triples, c.trailing}))), c.kind);
  }
}

}  // namespace
}  // namespace deltaforge
