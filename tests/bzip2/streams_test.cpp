#include <gtest/gtest.h>

#include <bzlib.h>

#include <array>
#include <memory>
#include <ostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "bzip2/compress.hpp"
#include "bzip2/decompress.hpp"
#include "decompress/block_decoder.hpp"
#include "decompress/decoder_shelf.hpp"
#include "libbz2_decode.hpp"
#include "test_data.hpp"

namespace bzip2 {
namespace {

using deltaforge::testing::libbz2_decode;
using deltaforge::testing::random_bytes;
using deltaforge::testing::record_bytes;

// Decodes with libbz2: a single, complete, valid stream or nothing (a byte to spare shows
// a stream that holds more than expected).
Bytes decode(const Bytes& stream, std::size_t expected_size) {
  std::optional<Bytes> out = libbz2_decode(stream, expected_size + 1);
  EXPECT_TRUE(out.has_value()) << "libbz2 refused the stream";
  return out.value_or(Bytes{});
}

// The bytes are made when a test runs, not when the cases are registered: every test process
// (and every listing of the tests) registers all of them.
struct StreamCase {
  std::string name;
  Bytes (*make)();
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const StreamCase& test_case, std::ostream* out) { *out << test_case.name; }

std::vector<StreamCase> cases() {
  return {
      {"empty", [] { return Bytes{}; }},
      {"one_byte", [] { return Bytes{42}; }},
      {"random_several_blocks", [] { return random_bytes(2'500'000, 5); }},
      {"text_several_blocks", [] { return record_bytes(4'000'000, 6); }},
      {"run_lengths_at_block_edges",
       [] {
         Bytes runs;  // runs of every length around the run-length coder's limits
         for (std::size_t length : {1U, 3U, 4U, 5U, 254U, 255U, 256U, 510U, 511U, 4000U}) {
           runs.insert(runs.end(), length, static_cast<std::uint8_t>(length));
         }
         Bytes runs_many;
         while (runs_many.size() < 3'000'000) runs_many.insert(runs_many.end(), runs.begin(), runs.end());
         return runs_many;
       }},
      {"one_short_text_repeated",  // whole blocks of one text repeated: their links form many cycles
       [] {
         const Bytes text = random_bytes(37, 7);
         Bytes repeated;
         while (repeated.size() < 2'000'000) repeated.insert(repeated.end(), text.begin(), text.end());
         return repeated;
       }},
      {"mostly_zeros",
       [] {
         Bytes sparse(20'000'000, 0);
         for (std::size_t i = 0; i < sparse.size(); i += 4099) sparse[i] = static_cast<std::uint8_t>(i);
         return sparse;
       }},
  };
}

class ParallelBzip2 : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ParallelBzip2, IsOneValidStreamWhateverTheThreadCount) {
  const Bytes data = GetParam().make();
  const Bytes one_thread = compress_parallel(data, 1);
  EXPECT_EQ(decode(one_thread, data.size()), data);
  EXPECT_EQ(compress_parallel(data, 3), one_thread);
}

INSTANTIATE_TEST_SUITE_P(Inputs, ParallelBzip2, ::testing::ValuesIn(cases()),
                         [](const auto& test_case) { return test_case.param.name; });

TEST(Libbz2Compress, OneScratchServesCompressionAfterCompression) {
  // Sizes that ask libbz2 for the same memory and for other memory, in turn.
  const std::vector<Bytes> inputs = {record_bytes(300'000, 1), random_bytes(100'000, 2),
                                     record_bytes(300'000, 3), Bytes{7}, random_bytes(1'200'000, 4)};
  Libbz2Scratch scratch;
  for (const Bytes& data : inputs) {
    const Bytes compressed = compress(data, &scratch);
    EXPECT_EQ(compressed, compress(data));
    EXPECT_EQ(decode(compressed, data.size()), data);
  }
}

TEST(ParallelBzip2, TellsWhetherThePieceLimitCutTheInput) {
  constexpr std::size_t limit = 1'000'000;
  // Random bytes fill a block before the limit; zeros would not fill one in 20 MB.
  const Bytes dense = random_bytes(2'500'000, 8);
  bool cut = true;
  EXPECT_EQ(decode(compress_parallel(dense, 2, limit, &cut), dense.size()), dense);
  EXPECT_FALSE(cut);

  const Bytes sparse = cases().back().make();
  const Bytes limited = compress_parallel(sparse, 2, limit, &cut);
  EXPECT_EQ(decode(limited, sparse.size()), sparse);
  EXPECT_TRUE(cut);
  const Bytes whole = compress_parallel(sparse, 2, no_max_piece, &cut);
  EXPECT_EQ(decode(whole, sparse.size()), sparse);
  EXPECT_FALSE(cut);
  EXPECT_LT(whole.size(), limited.size());
}

// Streams that begin as one given before: each waits for it and takes its blocks as far as
// their pieces' bytes, the runs they left open and the byte after those go alike, and comes
// out as it would alone. The stream changes just before, at and after where a piece's
// bytes end, or is the earlier one with more bytes after it (its last piece then ended at
// the stream's end, and is not taken).
TEST(StreamWriters, StreamBeginningAsAnEarlierOneComesOutAsAlone) {
  struct Limited {
    Bytes data;
    std::size_t max_piece;
  };
  Bytes short_runs;  // runs of 1 to 7 bytes, now and then one longer than a coded run holds
  for (std::size_t i = 0; short_runs.size() < 4'000'000; ++i) {
    short_runs.insert(short_runs.end(), i % 97 == 0 ? 300 : i % 7 + 1, static_cast<std::uint8_t>(i % 251));
  }
  const std::vector<Limited> inputs = {{record_bytes(2'500'000, 41), default_max_piece},
                                       {short_runs, default_max_piece},
                                       {cases().back().make(), 3'000'000}};  // cut at the limit
  for (const Limited& input : inputs) {
    const Bytes& data = input.data;
    const auto alone = [&](const Bytes& bytes) {
      return compress_together({{producer_of(bytes), input.max_piece}}, 4).front();
    };
    // The second stream, given after the first, with that many bytes alike.
    const auto second = [&](const Bytes& first, const Bytes& bytes, std::uint64_t same) {
      StreamWriters writers(4);
      writers.add({producer_of(first), input.max_piece});
      writers.add({producer_of(bytes), input.max_piece, 0, same});
      return writers.finish().back();
    };
    const WrittenStream earlier = alone(data);
    ASSERT_GE(earlier.blocks.size(), 3U);
    for (std::size_t b = 0; b < 2; ++b) {
      const std::uint64_t end = earlier.blocks[b].bytes_cut + earlier.blocks[b].run_left;
      for (const std::uint64_t same : {end - 1, end, end + 1}) {
        SCOPED_TRACE(::testing::Message() << "block " << b << ", the same for " << same << " bytes");
        Bytes changed = data;
        changed[same] ^= 0x5A;
        const WrittenStream made = second(data, changed, same);
        const WrittenStream expected = alone(changed);
        EXPECT_EQ(made.bytes, expected.bytes);
        EXPECT_TRUE(made.blocks == expected.blocks);  // for a stream that begins as this one
      }
    }
    const auto shorter = static_cast<std::size_t>(earlier.blocks[1].bytes_cut + 1000);
    const Bytes start(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(shorter));
    EXPECT_EQ(second(start, data, shorter).bytes, earlier.bytes);

    // Taken, not coded again: told its first bytes are the earlier stream's when one is not,
    // the stream takes the earlier first block as far as that reaches, and only so far.
    Bytes flipped = data;
    flipped[10] ^= 0x01;
    const std::uint64_t end = earlier.blocks[0].bytes_cut + earlier.blocks[0].run_left;
    const auto first_block = [&](const WrittenStream& stream) {
      return Bytes(stream.bytes.begin(), stream.bytes.begin() + static_cast<std::ptrdiff_t>(earlier.blocks[0].end_bit / 8));
    };
    EXPECT_EQ(first_block(second(data, flipped, end + 1)), first_block(earlier));
    EXPECT_NE(first_block(second(data, flipped, end)), first_block(earlier));
  }
}

// Streams compressed on one set of threads each come out as alone, whatever the threads,
// with the limit each was given; an empty one among them too.
TEST(ParallelBzip2Together, EachStreamComesOutAsAlone) {
  std::vector<Bytes> data;
  for (const StreamCase& test_case : cases()) data.push_back(test_case.make());
  const auto limit = [](std::size_t i) { return i % 2 == 0 ? default_max_piece : std::size_t{1'000'000}; };
  for (const unsigned threads : {1U, 4U}) {
    SCOPED_TRACE(threads);
    std::vector<StreamRequest> requests;
    for (std::size_t i = 0; i < data.size(); ++i) requests.push_back({producer_of(data[i]), limit(i)});
    const std::vector<WrittenStream> together = compress_together(std::move(requests), threads);
    ASSERT_EQ(together.size(), data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      bool cut = false;
      EXPECT_EQ(together[i].bytes, compress_parallel(data[i], 2, limit(i), &cut)) << cases()[i].name;
      EXPECT_EQ(together[i].cut_at_max_piece, cut) << cases()[i].name;
    }
  }
}

// A stream given while the threads write those given before comes out as alone, one that
// waited for a stream dropped too; a producer that fails fails the wait, and writers gone
// unfinished stop.
TEST(StreamWriters, TakeStreamsWhileWritingDropThemAndPassOnAFailure) {
  const Bytes text = record_bytes(3'000'000, 51);
  const Bytes random = random_bytes(2'000'000, 52);
  StreamWriters writers(3);
  EXPECT_EQ(writers.add({producer_of(text)}), 0U);
  const Bytes alone = compress_parallel(random, 1);  // while the writers work
  EXPECT_EQ(writers.add({producer_of(random)}), 1U);
  EXPECT_EQ(writers.written(1).bytes, alone);
  const std::size_t unwanted = writers.add({producer_of(text)});
  writers.add({producer_of(text), default_max_piece, unwanted, text.size()});
  writers.drop(unwanted);
  const std::vector<WrittenStream> written = writers.finish();
  ASSERT_EQ(written.size(), 4U);
  EXPECT_EQ(written[0].bytes, compress_parallel(text, 2));
  EXPECT_EQ(written[1].bytes, alone);
  EXPECT_TRUE(written[2].bytes.empty());
  EXPECT_EQ(written[3].bytes, written[0].bytes);

  for (const unsigned threads : {1U, 3U}) {
    StreamWriters failing(threads);
    failing.add({producer_of(text)});
    std::size_t handed = 0;
    failing.add({[&handed](std::uint8_t* out, std::size_t capacity) -> std::size_t {
      if (handed > 1'500'000) throw std::runtime_error("cannot read");
      std::fill_n(out, capacity, std::uint8_t{7});
      handed += capacity;
      return capacity;
    }});
    EXPECT_THROW(failing.finish(), std::runtime_error) << threads;
  }
  StreamWriters dropped(3);
  dropped.add({producer_of(text)});
}

}  // namespace
}  // namespace bzip2

namespace bzip2 {
namespace {

Bytes read_all(ByteView stream, std::size_t size, unsigned threads) {
  auto reader = open_stream(stream, threads);
  Bytes out(size);
  // Odd-sized reads cross block edges at every possible place.
  for (std::size_t at = 0; at < size;) {
    const std::size_t step = std::min<std::size_t>(size - at, 77'777);
    reader->read_exact(out.data() + at, step);
    at += step;
  }
  return out;
}

TEST(ParallelBzip2Reader, ReadsMultiBlockStreamsAheadOnOtherThreads) {
  const Bytes data = record_bytes(6'000'000, 21);
  const Bytes stream = compress_parallel(data, 2);
  EXPECT_EQ(read_all(stream, data.size(), 3), data);
  EXPECT_EQ(read_all(stream, data.size(), 1), data);
  // Asking for more than the stream holds is a fault, not a hang.
  auto reader = open_stream(stream, 3);
  Bytes out(data.size() + 1);
  EXPECT_THROW(reader->read_exact(out.data(), out.size()), StreamError);
}

// A patch's three streams read side by side, their readers sharing decoders: with a single
// decoder between them, every block still comes out whole and in order, and a reader waiting
// for its next block never waits on one that another reader holds and will not read.
TEST(ParallelBzip2Reader, StreamsSharingTheirDecodersReadSideBySide) {
  const std::vector<Bytes> data = {record_bytes(5'000'000, 31), random_bytes(2'000'000, 32),
                                   cases().back().make()};
  std::vector<Bytes> streams;
  streams.reserve(data.size());
  for (const Bytes& bytes : data) streams.push_back(compress_parallel(bytes, 2));
  for (const unsigned at_once : {1U, 2U}) {
    SCOPED_TRACE(at_once);
    const std::shared_ptr<DecoderShelf> shelf = make_decoder_shelf(at_once);
    std::vector<std::unique_ptr<StreamReader>> readers;
    readers.reserve(streams.size());
    for (const Bytes& stream : streams) readers.push_back(open_stream(stream, 3, shelf));
    all_readers_open(*shelf);
    std::vector<Bytes> out;
    out.reserve(data.size());
    for (const Bytes& bytes : data) out.emplace_back(bytes.size());
    // Unequal steps, so the readers are at different blocks of their streams at any time.
    const std::array<std::size_t, 3> steps = {123'457, 50'001, 400'009};
    for (std::vector<std::size_t> at(3, 0); at != std::vector<std::size_t>{data[0].size(), data[1].size(), data[2].size()};) {
      for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t step = std::min(steps[i], data[i].size() - at[i]);
        readers[i]->read_exact(out[i].data() + at[i], step);
        at[i] += step;
      }
    }
    for (auto& reader : readers) reader->finish();
    EXPECT_EQ(out, data);
  }
}

// The decoders' memory is kept from block to block, and goes once the last block the readers
// announced is decoded or forgone, not before.
TEST(DecoderShelf, KeepsItsScratchUntilTheLastAnnouncedBlock) {
  const auto kept = [](DecoderShelf& shelf) { return shelf.take().scratch().capacity == 7; };
  const auto decode_one = [](DecoderShelf& shelf) { shelf.take().scratch().capacity = 7; };

  DecoderShelf shelf(1);
  shelf.announce(2);
  decode_one(shelf);
  shelf.close_announcements();
  shelf.announce(0);
  EXPECT_TRUE(kept(shelf)) << "let go with a block left";  // the second block
  EXPECT_FALSE(kept(shelf)) << "kept after the last block";

  DecoderShelf stopped(2);
  stopped.announce(3);
  decode_one(stopped);
  stopped.close_announcements();
  EXPECT_TRUE(kept(stopped)) << "let go with blocks left";
  decode_one(stopped);
  stopped.forgo(1);
  EXPECT_FALSE(kept(stopped)) << "kept after the rest was forgone";

  DecoderShelf open(1);
  open.announce(1);
  decode_one(open);
  EXPECT_TRUE(kept(open)) << "let go while readers may still announce blocks";
}

// Streams written by libbz2 itself, at the smallest block size and the largest: block edges
// where libbz2 puts them, every byte value, and run-length counts of every size.
TEST(ParallelBzip2Reader, ReadsStreamsFromLibbz2AtAnyBlockSize) {
  for (const StreamCase& test_case : cases()) {
    const Bytes data = test_case.make();
    if (data.empty()) continue;  // libbz2 takes no empty buffer
    for (const int level : {1, 9}) {
      SCOPED_TRACE(test_case.name + " at level " + std::to_string(level));
      Bytes stream(data.size() + data.size() / 100 + 1000);
      auto size = static_cast<unsigned int>(stream.size());
      ASSERT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(stream.data()), &size,
                                         const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                         static_cast<unsigned int>(data.size()), level, 0, 0),
                BZ_OK);
      stream.resize(size);
      EXPECT_EQ(read_all(stream, data.size(), 3), data);
    }
  }
}

TEST(ParallelBzip2Reader, DamagedOrCutStreamsFailLikeTheSequentialReader) {
  const Bytes data = record_bytes(6'000'000, 22);
  const Bytes stream = compress_parallel(data, 2);
  Bytes damaged = stream;
  damaged[damaged.size() * 2 / 3] ^= 0x10;
  Bytes cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / 2));
  Bytes wrong_stream_crc = stream;  // every block intact, the CRC over all of them not
  wrong_stream_crc[wrong_stream_crc.size() - 2] ^= 0x10;
  for (const Bytes* bad : {&damaged, &cut, &wrong_stream_crc}) {
    EXPECT_THROW(read_all(*bad, data.size(), 3), StreamError);
    EXPECT_THROW(read_all(*bad, data.size(), 1), StreamError);
  }
}

// A reader that has handed out only the start of a stream still checks the rest, to the
// stream's own CRC, when finished.
TEST(ParallelBzip2Reader, FinishChecksWhatWasNotRead) {
  const Bytes data = record_bytes(6'000'000, 23);
  const Bytes stream = compress_parallel(data, 2);
  Bytes damaged = stream;
  damaged[damaged.size() * 2 / 3] ^= 0x10;
  Bytes cut(stream.begin(), stream.end() - 3);
  Bytes wrong_stream_crc = stream;
  wrong_stream_crc[wrong_stream_crc.size() - 2] ^= 0x10;
  for (const unsigned threads : {1U, 3U}) {
    SCOPED_TRACE(threads);
    Bytes start(1000);
    for (const Bytes* bad : {&damaged, &cut, &wrong_stream_crc}) {
      auto reader = open_stream(*bad, threads);
      reader->read_exact(start.data(), start.size());
      EXPECT_THROW(reader->finish(), StreamError);
    }
    auto reader = open_stream(stream, threads);
    reader->read_exact(start.data(), start.size());
    EXPECT_NO_THROW(reader->finish());
    EXPECT_EQ(start, Bytes(data.begin(), data.begin() + 1000));
  }
}

}  // namespace
}  // namespace bzip2
