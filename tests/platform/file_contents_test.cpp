#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;
using platform::FileContents;
using platform::map_whole_file;

class FileContentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("file-contents-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    fs::path path = folder_ / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  static std::vector<std::uint8_t> copy_of(const FileContents& contents) {
    return {contents.bytes().begin(), contents.bytes().end()};
  }

  fs::path folder_;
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

}  // namespace
