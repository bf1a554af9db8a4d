// Reading a file at positions: what the apply reads its inputs with.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/read_only_file.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using platform::FileError;
using platform::FileErrorKind;
using platform::ReadOnlyFile;

class ReadOnlyFileTest : public ScratchFolderTest {
 protected:
  ReadOnlyFileTest() : ScratchFolderTest("read-only-file-") {}

  // The shift makes one 2048-byte stretch differ from the next: byte 0 is 0 and byte 2048 is 1,
  // where the low byte of the index alone would give 0 at both.
  static std::vector<std::uint8_t> patterned(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i ^ (i >> 11));
    return bytes;
  }

};

TEST_F(ReadOnlyFileTest, ReadsAnyRangeFromSeveralThreadsAtOnce) {
  const std::vector<std::uint8_t> bytes = patterned((std::size_t{5} << 20) + 321);
  const ReadOnlyFile file(write("data.bin", bytes));
  ASSERT_EQ(file.size(), bytes.size());
  const auto read_ranges = [&](unsigned seed, int& wrong) {
    std::mt19937_64 generator(seed);
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 300; ++i) {
      const std::size_t from = generator() % bytes.size();
      // Since from is below the size, the modulus is at least 2 and never zero, and from + length
      // never passes the end. At the last byte, length is 0 or 1, so empty reads are tried too.
      const std::size_t length = generator() % std::min<std::size_t>(bytes.size() - from + 1, 200'000);
      // Zeroing the buffer keeps bytes of the previous round from passing as this round's result.
      out.assign(length, 0);
      file.read_at(from, out);
      if (!std::equal(out.begin(), out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from))) ++wrong;
    }
  };
  int wrong_here = 0;
  int wrong_there = 0;
  // Both threads share the one open file, but each has its own generator, buffer and counter. The
  // counters are added up only after the join.
  std::thread other(read_ranges, 2U, std::ref(wrong_there));
  read_ranges(1U, wrong_here);
  other.join();
  EXPECT_EQ(wrong_here + wrong_there, 0) << "reads returned other bytes than the file's";
}

TEST_F(ReadOnlyFileTest, AFileCutShortMeanwhileFailsTheReadThatMeetsIt) {
  const std::vector<std::uint8_t> bytes = patterned(100'000);
  const fs::path path = write("data.bin", bytes);
  const ReadOnlyFile file(path);
  std::error_code cut;
  // The error_code overload turns a refusal into a value to branch on instead of an exception.
  fs::resize_file(path, 40'000, cut);
  if (cut) {
    // Windows: the open file is shut to writers, so no one can cut it short.
    std::vector<std::uint8_t> out(bytes.size());
    file.read_at(0, out);
    EXPECT_EQ(out, bytes);
    return;
  }
  std::vector<std::uint8_t> out(30'000);
  // Bytes 10,000 to 40,000 stop exactly at the new end, so this read must still succeed.
  file.read_at(10'000, out);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + 10'000));
  out.assign(20'000, 0);
  try {
    // This range runs to 50,000, so its first half exists and its second half is gone. The read
    // must throw, not hand back a part.
    file.read_at(30'000, out);
    FAIL() << "a read past the new end succeeded";
  } catch (const FileError& error) {
    EXPECT_EQ(error.kind(), FileErrorKind::other);
    EXPECT_NE(std::string(error.what()).find("data.bin"), std::string::npos) << error.what();
  }
}

TEST_F(ReadOnlyFileTest, RefusesAFolderAndReportsAMissingFile) {
  fs::create_directories(folder_ / "folder");
  try {
    const ReadOnlyFile folder(folder_ / "folder");
    FAIL() << "a folder was opened as a file";
  } catch (const FileError& error) {
    EXPECT_EQ(error.kind(), FileErrorKind::other);
    EXPECT_NE(std::string(error.what()).find("这是一个目录"), std::string::npos) << error.what();
  }
  try {
    const ReadOnlyFile missing(folder_ / "missing.bin");
    FAIL() << "a missing file was opened";
  } catch (const FileError& error) {
    EXPECT_EQ(error.kind(), FileErrorKind::not_found);
  }
}

TEST_F(ReadOnlyFileTest, AnEmptyFileHasNothingToRead) {
  const ReadOnlyFile file(write("empty.bin", {}));
  EXPECT_EQ(file.size(), 0U);
  // Offset 0 is already the end here, and an empty read there must return without throwing.
  file.read_at(0, {});
}

}  // namespace
