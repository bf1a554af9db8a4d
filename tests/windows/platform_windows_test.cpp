/*
 * Checks the platform layer against the running Windows system: command lines are split again by
 * the system's own parser, a real child process is started, and real files are replaced, moved and
 * removed. The process and file tests share one fixture, which gives each test its own folder with
 * Chinese and spaces in the path. One list of awkward arguments serves both the split-back test
 * and the child process test. Tests that need a child copy argv_echo.exe from the folder of the
 * test program, so it must lie there before they run. Failures are told apart by exception type
 * and FileErrorKind, and in places by the message.
 */
#include <gtest/gtest.h>
#include <windows.h>
// shellapi.h needs the types windows.h declares.
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "platform/console.hpp"
#include "platform/file_moves.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "utf16.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Arguments that a naive "wrap it in quotes" would break.
const std::vector<std::string> hard_arguments = {
    "plain",
    "with space",
    "",
    R"(say "hi")",
    R"(trailing backslash\)",
    R"(C:\Program Files\应用\)",
    R"(\\server\share)",
    R"(a\\"b)",
    R"(""")",
    "tab\there",
    "中文 路径\\app.asar.jp.old",
};

std::vector<std::string> split_by_windows_rules(const std::wstring& line) {
  int count = 0;
  wchar_t** parts = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::string> result;
  // The strings lie in the same allocation as the array of pointers, so they are converted before
  // the single LocalFree releases both.
  for (int i = 0; i < count; ++i) result.push_back(utf16_to_utf8(parts[i]));
  ::LocalFree(parts);
  return result;
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(windows_command_line({"deltaforge.exe", "apply", "a.bin"}), L"deltaforge.exe apply a.bin");
  // An empty argument has to be written as a pair of quotes, or it would vanish from the line.
  EXPECT_EQ(windows_command_line({"tool", "two words", ""}), LR"(tool "two words" "")");
  EXPECT_EQ(windows_command_line({"tool", R"(dir\)", R"(dir with space\)"}),
            LR"(tool dir\ "dir with space\\")");
  // In the last argument the one backslash before the quote is doubled and a third escapes the
  // quote itself, which gives three.
  EXPECT_EQ(windows_command_line({"tool", R"(say "hi")", R"(a\"b)"}),
            LR"(tool "say \"hi\"" "a\\\"b")");
  EXPECT_EQ(windows_command_line({"my tool.exe"}), LR"("my tool.exe")");
}

TEST(WindowsCommandLine, SplitsBackIntoTheSameArguments) {
  // Windows reads the first word by simpler rules, in which a backslash does not escape a quote.
  // An ordinary path therefore stands first and the hard arguments follow it.
  std::vector<std::string> arguments = {"C:\\一个 文件夹\\deltaforge.exe"};
  arguments.insert(arguments.end(), hard_arguments.begin(), hard_arguments.end());
  EXPECT_EQ(split_by_windows_rules(windows_command_line(arguments)), arguments);
}

fs::path own_folder() {
  // GetModuleFileNameW cuts off a path that does not fit, hence a buffer far longer than MAX_PATH.
  // The length it returns drops the unused zeros.
  std::wstring buffer(32768, L'\0');
  const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(length);
  return fs::path(buffer).parent_path();
}

// A fresh folder with a Chinese, spaced name; removed at the end of the test.
class ScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps two runs at the same time out of each other's folder. Ids are reused,
    // so a leftover folder of that name is removed first.
    folder_ = fs::temp_directory_path() /
              path_from_utf8(std::string("补丁 测试 ") + test->name() + " " +
                             std::to_string(::GetCurrentProcessId()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // A file that is still held open can make the removal fail, and that must not throw out of the
    // teardown.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path in_folder(const std::string& utf8_name) const { return folder_ / path_from_utf8(utf8_name); }

  fs::path folder_;
};

using ProcessStart = ScratchFolder;

// The child sits in a Chinese, spaced folder: the program path must reach CreateProcessW whole.
fs::path install_echo(const fs::path& folder) {
  const auto copy = folder / path_from_utf8("回显 程序.exe");
  // copy_file throws if the target exists, so this can be called once per folder.
  fs::copy_file(own_folder() / "argv_echo.exe", copy);
  return copy;
}

TEST_F(ProcessStart, EveryArgumentReachesTheChildIntact) {
  const auto echo = install_echo(folder_);
  // The first entry is only the name the child sees as its own. The path passed separately selects
  // the file to run, and the child prints from the second entry on.
  std::vector<std::string> arguments = {"回显 程序.exe"};
  arguments.insert(arguments.end(), hard_arguments.begin(), hard_arguments.end());

  const ProcessOutcome outcome = run_process(echo, arguments);

  std::string expected;
  for (const auto& argument : hard_arguments) expected += "[" + argument + "]\n";
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.standard_output, expected);  // redirected output is UTF-8 bytes
  EXPECT_EQ(outcome.standard_error, "");
}

TEST_F(ProcessStart, RelativeProgramIsTakenFromTheWorkingFolder) {
  install_echo(folder_);
  const auto previous = fs::current_path();
  fs::current_path(folder_);
  ProcessOutcome outcome;
  // The working folder belongs to the whole process, so it must be restored even if the start
  // fails. EXPECT_NO_THROW catches the exception and lets the next line run. Windows would also
  // refuse to remove the folder while it is the current one.
  EXPECT_NO_THROW(outcome = run_process(path_from_utf8("回显 程序.exe"), {"回显 程序.exe", "x"}));
  fs::current_path(previous);
  EXPECT_EQ(outcome.standard_output, "[x]\n");
}

TEST_F(ProcessStart, ExitStatusAndErrorTextComeBack) {
  const auto echo = install_echo(folder_);
  const ProcessOutcome outcome = run_process(echo, {"echo", "--exit", "3"});
  EXPECT_EQ(outcome.exit_code, 3);
  EXPECT_EQ(outcome.standard_error, "失败：按要求退出\n");
}

TEST_F(ProcessStart, BothStreamsFloodingDoesNotDeadlock) {
  const auto echo = install_echo(folder_);
  // The child writes 4096-byte blocks to both streams in turn, 1024 to each, so the totals match
  // exactly. A parent that drained one stream to its end first would hang, with the child stuck on
  // the other full pipe.
  const std::size_t bytes = 4u << 20;  // far beyond any pipe buffer
  const ProcessOutcome outcome = run_process(echo, {"echo", "--flood", std::to_string(bytes)});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.standard_output.size(), bytes);
  EXPECT_EQ(outcome.standard_error.size(), bytes);
}

TEST_F(ProcessStart, MissingProgramAndUnrunnableFileAreTold) {
  EXPECT_THROW(run_process(in_folder("deltaforge.exe"), {"deltaforge.exe"}), ProgramNotFound);
  // Windows has separate error codes for a missing file and a missing folder on the way to it.
  // Both must arrive as ProgramNotFound.
  EXPECT_THROW(run_process(in_folder("缺少的目录\\deltaforge.exe"), {"deltaforge.exe"}), ProgramNotFound);

  fs::create_directory(in_folder("文件夹.exe"));
  // Something does exist under this name, so the failure must be of the other type.
  EXPECT_THROW(run_process(in_folder("文件夹.exe"), {"文件夹.exe"}), ProgramStartFailed);

  // The stream is a temporary and closes at the end of this statement, so the file is complete and
  // no longer open when the start is tried.
  std::ofstream(in_folder("deltaforge.exe")) << "not a program";
  try {
    run_process(in_folder("deltaforge.exe"), {"deltaforge.exe"});
    ADD_FAILURE() << "a text file was started";
  } catch (const ProgramStartFailed& failure) {
    // The user reads this: the system's words with the file named, no "%1" placeholder left.
    const std::string description = failure.what();
    EXPECT_NE(description.find(path_to_utf8(in_folder("deltaforge.exe"))), std::string::npos) << description;
    EXPECT_EQ(description.find("%1"), std::string::npos) << description;
  }
}

using WideFiles = ScratchFolder;

TEST_F(WideFiles, ReplaceAndReadBackUnderAChineseName) {
  const auto target = in_folder("资源 文件.bin");
  const std::vector<std::uint8_t> first = {0, 1, 2, 0xff, '\r', '\n', 0x1a};
  const std::vector<std::uint8_t> second(100000, 0x5a);

  replace_file(target, first);
  EXPECT_EQ(read_whole_file(target), first);  // binary: no newline or end-of-file translation
  replace_file(target, second);
  EXPECT_EQ(read_whole_file(target), second);
  // Nothing but the target is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
  EXPECT_EQ(path_to_utf8(target.filename()), "资源 文件.bin");
}

TEST_F(WideFiles, MissingFileOrFolderIsNotFound) {
  const std::vector<fs::path> missing = {in_folder("没有.bin"), in_folder("没有\\文件.bin")};
  for (const auto& path : missing) {
    try {
      read_whole_file(path);
      ADD_FAILURE() << "read succeeded";
    } catch (const FileError& failure) {
      EXPECT_EQ(failure.kind(), FileErrorKind::not_found);
      EXPECT_NE(std::string(failure.what()).find(path_to_utf8(path)), std::string::npos) << failure.what();
    }
  }
  try {
    // The missing parent folder is not created on the way; the call fails instead.
    replace_file(in_folder("没有\\输出.bin"), std::vector<std::uint8_t>{1});
    ADD_FAILURE() << "replace succeeded";
  } catch (const FileError& failure) {
    EXPECT_EQ(failure.kind(), FileErrorKind::not_found);
  }
}

TEST_F(WideFiles, FolderIsNotReadOrReplacedAsAFile) {
  fs::create_directory(in_folder("目录"));
  // The two lambdas have different types. The unary plus turns each into a plain function pointer,
  // which gives the list one element type.
  for (auto attempt : {+[](const fs::path& p) { read_whole_file(p); },
                       +[](const fs::path& p) { replace_file(p, std::vector<std::uint8_t>{1}); }}) {
    try {
      attempt(in_folder("目录"));
      ADD_FAILURE() << "a folder was taken for a file";
    } catch (const FileError& failure) {
      EXPECT_EQ(failure.kind(), FileErrorKind::other);
    }
  }
  EXPECT_TRUE(fs::is_directory(in_folder("目录")));
}

TEST_F(WideFiles, MoveExistsAndRemove) {
  const auto from = in_folder("应用.asar");
  const auto to = in_folder("应用.asar.jp.old");
  replace_file(from, std::vector<std::uint8_t>{7, 7});

  EXPECT_TRUE(entry_exists(from));
  EXPECT_TRUE(platform::is_directory(folder_));
  EXPECT_FALSE(platform::is_directory(from));
  move_file(from, to);
  EXPECT_FALSE(entry_exists(from));
  EXPECT_EQ(read_whole_file(to), (std::vector<std::uint8_t>{7, 7}));

  try {
    // The source is gone but the destination exists. The move must fail without touching the
    // destination, whose bytes are read again below.
    move_file(from, to);
    ADD_FAILURE() << "moved a missing file";
  } catch (const FileError& failure) {
    EXPECT_EQ(failure.kind(), FileErrorKind::not_found);
  }
  EXPECT_EQ(read_whole_file(to), (std::vector<std::uint8_t>{7, 7}));

  // Asking below a file, or below a missing folder, must answer false and not throw.
  EXPECT_FALSE(entry_exists(to / "下面"));  // a file in the place of a folder
  remove_file(to);
  EXPECT_FALSE(entry_exists(to));
  EXPECT_FALSE(entry_exists(in_folder("没有\\文件")));
  // Removing what is already gone is an error, not a silent success.
  EXPECT_THROW(remove_file(to), FileError);
}

TEST_F(WideFiles, MoveOfAFileHeldThroughoutChangesNothingAndSaysWhy) {
  const auto from = in_folder("app.asar");
  const auto to = in_folder("app.asar.jp.old");
  replace_file(from, std::vector<std::uint8_t>{1, 2, 3});
  // Another program holds the file open and lets nobody rename or delete it.
  const HANDLE holder = ::CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
  // Without the holder the move would go through and the checks below would mean nothing, so the
  // test ends here if the open fails.
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  try {
    move_file(from, to);
    ADD_FAILURE() << "moved a held file";
  } catch (const FileError& failure) {
    const std::string description = failure.what();
    // The whole message is compared: both paths and the advice about held files.
    EXPECT_EQ(description, "无法将 '" + path_to_utf8(from) + "' 移动为 '" + path_to_utf8(to) + "'：" +
                               std::string(held_file_advice));
  }
  ::CloseHandle(holder);
  EXPECT_TRUE(entry_exists(from));
  EXPECT_FALSE(entry_exists(to));
}

// A replacement dropped before its commit leaves nothing; an existing device is written,
// never replaced.
TEST_F(WideFiles, ReplacementLeavesNothingUntilItsCommitAndWritesADeviceInPlace) {
  const auto target = in_folder("输出.bin");
  {
    FileReplacement dropped(target);
    dropped.append(std::vector<std::uint8_t>(1000, 1));
    // The folder was empty before, so the one entry belongs to the pending replacement. It must be
    // gone once the block ends.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 0);
  // The null device discards what it is given, so all there is to check is that the write does not
  // throw.
  EXPECT_NO_THROW(replace_file(path_from_utf8("NUL"), std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace platform
