#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using platform::FileContents;
using platform::map_whole_file;

class FileContentsTest : public ScratchFolderTest {
 protected:
  FileContentsTest() : ScratchFolderTest("file-contents-") {}

  static std::vector<std::uint8_t> copy_of(const FileContents& contents) {
    return {contents.bytes().begin(), contents.bytes().end()};
  }

  static constexpr std::size_t mib = std::size_t{1} << 20;
  static constexpr std::size_t page = 4096;

  // `size` bytes of a pattern that shifted pieces do not repeat, with a page to spare so
  // that they can start on a page boundary (see on_page).
  static std::vector<std::uint8_t> patterned(std::size_t size) {
    std::vector<std::uint8_t> buffer(size + page);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i ^ (i >> 13));
    return buffer;
  }
  static const std::uint8_t* on_page(const std::vector<std::uint8_t>& buffer) {
    const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(buffer.data()) % page;
    return buffer.data() + (misalignment == 0 ? 0 : page - misalignment);
  }

};

TEST_F(FileContentsTest, HoldsTheWholeFileInBinary) {
  std::vector<std::uint8_t> odd_size(3 * 4096 + 17);
  for (std::size_t i = 0; i < odd_size.size(); ++i) odd_size[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},                          // empty: nothing to map
      {'\r', '\n', 0x1A, 0, '\n'},  // no newline or end-of-file translation
      odd_size,                    // not a whole number of pages
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const FileContents contents = map_whole_file(write("case" + std::to_string(i), cases[i]));
    EXPECT_EQ(copy_of(contents), cases[i]) << "case " << i;
    EXPECT_EQ(contents.size(), cases[i].size()) << "case " << i;
  }
}

TEST_F(FileContentsTest, KeepsItsBytesWhenMoved) {
  const std::vector<std::uint8_t> bytes(10000, 0x5C);
  FileContents first = map_whole_file(write("moved", bytes));
  const FileContents second(std::move(first));
  EXPECT_EQ(copy_of(second), bytes);
}

TEST_F(FileContentsTest, ReportsAMissingFileAndAFolder) {
  try {
    map_whole_file(folder_ / "missing");
    FAIL() << "a missing file was read";
  } catch (const platform::FileError& error) {
    EXPECT_EQ(error.kind(), platform::FileErrorKind::not_found);
  }
  try {
    map_whole_file(folder_);
    FAIL() << "a folder was read";
  } catch (const platform::FileError& error) {
    EXPECT_EQ(error.kind(), platform::FileErrorKind::other);
  }
}

// Large data goes to the disk past the system's cache where it can; every size, and data at
// any address, must still land whole and in order.
TEST_F(FileContentsTest, ReplaceFileWritesLargeDataWhole) {
  const std::vector<std::uint8_t> buffer = patterned(21 * mib + page);
  const std::uint8_t* const start = on_page(buffer);
  struct Case {
    std::size_t offset;  // from a page boundary
    std::size_t length;
  };
  const Case cases[] = {
      {0, 8 * mib},                   // whole pieces only
      {0, 8 * mib + 3 * page + 123},  // and a tail shorter than a block
      {0, 21 * mib + 1},              // several pieces
      {1, 8 * mib + 5},               // not at a block boundary: through the cache
      {0, 4 * mib - page},            // below the size that skips the cache
  };
  const fs::path target = write("replaced", std::vector<std::uint8_t>(30 * mib, 0xEE));
  for (const Case& c : cases) {
    const std::span<const std::uint8_t> data(start + c.offset, c.length);
    platform::replace_file(target, data);
    const FileContents written = map_whole_file(target);
    ASSERT_EQ(written.size(), data.size()) << "offset " << c.offset << ", length " << c.length;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), written.bytes().begin()))
        << "offset " << c.offset << ", length " << c.length;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator{}), 1) << "a temporary file was left";
}

// A file written piece by piece: pieces that may skip the cache, one that leaves the file
// off a block boundary and one after it, land whole and in order; the target is untouched
// until the commit, and a replacement dropped before it leaves nothing behind.
TEST_F(FileContentsTest, FileReplacementWritesItsPiecesInOrderAndOnlyCommitReplaces) {
  const std::vector<std::uint8_t> buffer = patterned(14 * mib + page);
  const std::uint8_t* const start = on_page(buffer);
  const std::size_t piece_lengths[] = {4 * mib, 4 * mib + 100, 4 * mib, 17, 0, 2 * mib};

  const std::vector<std::uint8_t> before(1000, 0xEE);
  const fs::path target = write("replaced", before);
  std::size_t total = 0;
  {
    platform::FileReplacement dropped(target);
    dropped.append(std::span<const std::uint8_t>(start, 4 * mib));
  }
  EXPECT_EQ(copy_of(map_whole_file(target)), before) << "a dropped replacement changed the target";

  platform::FileReplacement replacement(target);
  for (const std::size_t length : piece_lengths) {
    replacement.append(std::span<const std::uint8_t>(start + total, length));
    total += length;
    EXPECT_EQ(copy_of(map_whole_file(target)), before) << "the target changed before the commit";
  }
  replacement.commit();
  const FileContents written = map_whole_file(target);
  ASSERT_EQ(written.size(), total);
  EXPECT_TRUE(std::equal(start, start + total, written.bytes().begin()));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator{}), 1) << "a temporary file was left";
}

}  // namespace
