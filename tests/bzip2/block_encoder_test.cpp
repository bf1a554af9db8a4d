#include <gtest/gtest.h>


#include <optional>
#include <string>

#include "common/bit_io.hpp"
#include "common/crc.hpp"
#include "common/format.hpp"
#include "compress/block_encoder.hpp"
#include "decompress/block_decoder.hpp"
#include "decompress/run_expander.hpp"
#include "libbz2_decode.hpp"
#include "test_data.hpp"

namespace bzip2::detail {
namespace {

using deltaforge::testing::libbz2_decode;
using deltaforge::testing::random_bytes;
using deltaforge::testing::record_bytes;

// `runs` as a stream of one block: header, the block, end marker and the stream's CRC (for
// one block, the block's own).
Bytes one_block_stream(const Bytes& runs, std::uint64_t& expanded_size) {
  const std::uint32_t crc = runs_crc(runs, expanded_size);
  BitWriter out;
  format::write_header(out);
  encode_block(runs, crc, out);
  format::write_end(out, combine_crc(0, crc));
  return out.finish();
}

Bytes repeated(const std::string& word, std::size_t times) {
  Bytes out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), word.begin(), word.end());
  return out;
}

// The block sort must give what bzip2's rotation sort gives wherever suffixes and rotations
// part ways: blocks that are powers of a shorter word, whose smallest rotation starts
// anywhere, whose suffixes are prefixes of one another, and at both size limits.
TEST(Bzip2BlockEncoder, BlocksOfEveryShapeDecodeWithLibbz2) {
  Bytes two_letters = random_bytes(format::max_block_runs, 7);
  for (auto& byte : two_letters) byte = static_cast<std::uint8_t>('a' + (byte & 1));
  Bytes every_value(70'000);
  for (std::size_t i = 0; i < every_value.size(); ++i) every_value[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"one byte", Bytes{'x'}},
      {"two bytes, falling", Bytes{'b', 'a'}},
      {"power of ab", repeated("ab", 300'000)},
      {"power of ba", repeated("ba", 300'000)},
      {"power of a rotated Lyndon word", repeated("baa", 299'993)},
      {"power but for its last byte", [] {
         Bytes almost = repeated("ab", 300'000);
         almost.back() = 'a';
         return almost;
       }()},
      {"suffixes that begin longer ones", [] {
         Bytes nested = repeated("aab", 1000);
         nested.push_back('a');
         return nested;
       }()},
      {"runs and counts", repeated(std::string("\0\0\0\0\xFB", 5), 170'000)},
      {"two letters, full block", two_letters},
      {"text, full block", record_bytes(format::max_block_runs, 3)},
      {"every byte value", every_value},
  };
  for (const auto& [name, runs] : cases) {
    SCOPED_TRACE(name);
    std::uint64_t size = 0;
    const Bytes stream = one_block_stream(runs, size);
    const std::optional<Bytes> decoded = libbz2_decode(stream, size + 1);
    ASSERT_TRUE(decoded.has_value()) << "libbz2 refused the block";
    Bytes expected(size);
    RunExpander expander;
    expander.reset(runs);
    expander.expand(expected.data(), expected.size());
    EXPECT_EQ(*decoded, expected);
  }
}

TEST(Bzip2BlockEncoder, RefusesBlocksOutsideTheLevel9Limits) {
  BitWriter out;
  EXPECT_THROW(encode_block(Bytes{}, 0, out), std::length_error);
  EXPECT_THROW(encode_block(Bytes(format::max_block_runs + 1, 'a'), 0, out), std::length_error);
}

}  // namespace
}  // namespace bzip2::detail
