/*
 * Checks platform::move_file, entry_exists and is_directory against real files. The tests work in
 * ScratchFolder objects, which delete their folders when they go out of scope, even after a failed
 * assertion. The move across devices needs two such folders on different file systems, and skips
 * itself where the machine does not offer them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>

#include "platform/file_moves.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;

// Owns a folder with a random number in its name. Copying is deleted because a second owner would
// delete the folder while the first still used it.
class ScratchFolder {
 public:
  explicit ScratchFolder(const fs::path& parent)
      : path_(parent / ("file-moves-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path_);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    // With an error code remove_all reports a failed deletion without throwing; an exception
    // leaving a destructor would end the test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_text(const fs::path& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the text has reached the file
  // before the caller moves it.
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(MoveFile, RenamesWithinAFolder) {
  ScratchFolder folder(fs::temp_directory_path());
  write_text(folder.path() / "app.asar", "archive");
  platform::move_file(folder.path() / "app.asar", folder.path() / "app.asar.jp.old");
  EXPECT_FALSE(fs::exists(folder.path() / "app.asar"));
  EXPECT_EQ(read_text(folder.path() / "app.asar.jp.old"), "archive");
}

TEST(MoveFile, CopiesAndDeletesAcrossDevices) {
  // /dev/shm is a memory file system on Linux, so a rename from there to the temporary
  // folder crosses devices whenever the temporary folder is on a disk.
  const fs::path memory = "/dev/shm";
  if (!fs::is_directory(memory)) GTEST_SKIP() << "no memory file system at /dev/shm";
  ScratchFolder source(memory);
  ScratchFolder destination(fs::temp_directory_path());
  write_text(source.path() / "probe", "");
  std::error_code refused;
  // Tries a plain rename first: a cross-device error proves that move_file cannot manage with a
  // rename here. The failed probe also leaves the destination empty, which the count of one entry
  // at the end relies on.
  fs::rename(source.path() / "probe", destination.path() / "probe", refused);
  if (refused != std::errc::cross_device_link) {
    GTEST_SKIP() << "/dev/shm and the temporary folder are on one file system";
  }
  const std::string content(3 << 20, 'x');  // more than one copy chunk
  write_text(source.path() / "app.asar", content);
  // A mode that a newly created file would not usually get, so finding it on the target shows that
  // the permissions were carried over.
  fs::permissions(source.path() / "app.asar", fs::perms(0640));

  platform::move_file(source.path() / "app.asar", destination.path() / "app.asar");
  EXPECT_FALSE(fs::exists(source.path() / "app.asar"));
  EXPECT_EQ(read_text(destination.path() / "app.asar"), content);
  EXPECT_EQ(fs::status(destination.path() / "app.asar").permissions(), fs::perms(0640));
  // Nothing but the moved file is left in the destination folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(destination.path()), fs::directory_iterator()), 1);
}

TEST(MoveFile, AMissingSourceIsANotFoundErrorNamingIt) {
  ScratchFolder folder(fs::temp_directory_path());
  try {
    platform::move_file(folder.path() / "absent", folder.path() / "target");
    FAIL() << "moved a file that does not exist";
  } catch (const platform::FileError& error) {
    EXPECT_EQ(error.kind(), platform::FileErrorKind::not_found);
    const std::string description = error.what();
    EXPECT_NE(description.find("absent"), std::string::npos) << description;
  }
  // A failed move must not leave an empty target behind.
  EXPECT_FALSE(fs::exists(folder.path() / "target"));
}

TEST(EntryExists, CountsEveryKindOfEntryButNotAbsence) {
  ScratchFolder folder(fs::temp_directory_path());
  write_text(folder.path() / "file", "");
  fs::create_directory(folder.path() / "folder");
  EXPECT_TRUE(platform::entry_exists(folder.path() / "file"));
  EXPECT_TRUE(platform::entry_exists(folder.path() / "folder"));
  // A link that points nowhere is still an entry. Some C++ libraries (MinGW's) cannot make
  // links at all; there the case does not arise.
  std::error_code no_links;
  // Following the link would end at a missing file and report absence, so entry_exists has to look
  // at the link itself.
  fs::create_symlink("nowhere", folder.path() / "dangling", no_links);
  if (!no_links) {
    EXPECT_TRUE(platform::entry_exists(folder.path() / "dangling"));
  }
  EXPECT_FALSE(platform::entry_exists(folder.path() / "absent"));
  // Here the parent is a regular file, which systems can report with a different error from a
  // missing name; both must count as absence.
  EXPECT_FALSE(platform::entry_exists(folder.path() / "file" / "below"));

  EXPECT_TRUE(platform::is_directory(folder.path() / "folder"));
  EXPECT_FALSE(platform::is_directory(folder.path() / "file"));
  EXPECT_FALSE(platform::is_directory(folder.path() / "absent"));
}

}  // namespace
