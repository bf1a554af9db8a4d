"""End-to-end checks that only a Windows build needs: both programs at work in folders whose
names are Chinese and hold spaces, with paths written the Windows way (backslashes).

Usage: windows_e2e.py --quickmend PATH --deltaforge PATH --holder PATH --emulator "wine"
                     [unittest args]
"""
import argparse
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "quickmend"))
from app_folder import (BACKUP, PATCH_FILE_NAME, RUN_LIMIT_SECONDS, TARGET, AppFolder,  # noqa: E402
                        expected_transcript, made_patch, parse_programs, sample_archives)
from app_folder import chinese_folder as shared_chinese_folder  # noqa: E402

PROGRAMS = None  # set by the entry point below
HOLDER = None  # file_holder.exe, set by the entry point below
HELD_ADVICE = "文件正被其他程序占用，请关闭游戏或应用后重新运行本程序。"
OLD, NEW = sample_archives(seed=11)
FOLDER_NAME = "补丁 测试 应用"


def chinese_folder(testcase) -> Path:
    return shared_chinese_folder(testcase, FOLDER_NAME)


def run(program, *arguments, cwd):
    result = subprocess.run(PROGRAMS.command(program, *arguments), cwd=cwd, capture_output=True,
                            timeout=RUN_LIMIT_SECONDS)
    return result.returncode, result.stdout.decode("utf-8"), result.stderr.decode("utf-8")


class ToolWithChinesePaths(unittest.TestCase):
    maxDiff = None

    def test_create_and_apply_between_chinese_spaced_folders(self):
        root = chinese_folder(self)
        (root / "旧 版本").mkdir()
        (root / "新 版本").mkdir()
        (root / "旧 版本" / "游戏 数据.asar").write_bytes(OLD)
        (root / "新 版本" / "游戏 数据.asar").write_bytes(NEW)
        old, new, patch, output = (r"旧 版本\游戏 数据.asar", r"新 版本\游戏 数据.asar", "更新 补丁.patch",
                                   r"新 版本\还原 结果.asar")

        status, out, err = run(PROGRAMS.deltaforge, "create", old, new, patch, cwd=root)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.splitlines()[:4], [f"正在读取旧文件: {old}", f"正在读取新文件: {new}",
                                                "正在计算差异并生成补丁...", f"正在将补丁写入: {patch}"])

        status, out, err = run(PROGRAMS.deltaforge, "apply", old, patch, output, cwd=root)
        self.assertEqual((status, err), (0, ""))
        self.assertIn(f"  - 输出文件 '{output}' 已生成。", out.splitlines())
        self.assertEqual((root / "新 版本" / "还原 结果.asar").read_bytes(), NEW)
        # Nothing but the output appeared: the temporary file of the replacement is gone.
        self.assertEqual(sorted(p.name for p in (root / "新 版本").iterdir()),
                         sorted(["游戏 数据.asar", "还原 结果.asar"]))

    def test_missing_chinese_input_is_named_in_the_error(self):
        root = chinese_folder(self)
        status, out, err = run(PROGRAMS.deltaforge, "apply", r"没有 这个\文件.bin", "补丁", "输出", cwd=root)
        self.assertEqual(status, 1)
        self.assertEqual(err, "错误: 文件未找到 - 没有 这个\\文件.bin\n")


class ChineseAppFolderTest(unittest.TestCase):
    """Runs of the installer in an application folder of its own with a Chinese, spaced name,
    holding the real tool, a patch made by it and the original archive."""
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.patch = made_patch(PROGRAMS, OLD, NEW)

    def app_folder(self, patch=None):
        folder = AppFolder(PROGRAMS, chinese_folder(self))
        folder.install_real_tool()
        folder.write(PATCH_FILE_NAME, self.patch if patch is None else patch)
        folder.write(TARGET, OLD)
        return folder

    def assertTranscript(self, folder, fixture, status, **values):
        got_status, transcript = folder.run_quickmend("newline")
        self.assertEqual(transcript, expected_transcript(PROGRAMS, fixture, "newline", **values))
        self.assertEqual(got_status, status)
        return transcript


class InstallerInChineseFolder(ChineseAppFolderTest):
    """The installer run from a Chinese, spaced application folder: the tool is started by a
    full path holding both, and every path in the transcript is written with a backslash."""

    def assertOriginal(self, folder):
        """The unpatched archive under its own name and nothing else in resources."""
        self.assertEqual(sorted(p.name for p in folder.path("resources").iterdir()), ["app.asar"])
        self.assertEqual(folder.read(TARGET), OLD)

    def test_first_run_patches_and_keeps_the_backup(self):
        folder = self.app_folder()
        transcript = self.assertTranscript(folder, "first_run", 0)
        self.assertIn("补丁已成功应用到 'resources\\app.asar'。", transcript)
        self.assertEqual(folder.read(TARGET), NEW)
        self.assertEqual(folder.read(BACKUP), OLD)

    def test_failing_tool_has_its_error_shown_and_the_original_restored(self):
        bad_patch = b"BSDIFF40 but nothing a patch needs"
        folder = self.app_folder(patch=bad_patch)
        # The tool's own words, read back as UTF-8, stand between the rules.
        probe = AppFolder(PROGRAMS, chinese_folder(self))
        probe.write(PATCH_FILE_NAME, bad_patch)
        probe.write(BACKUP, OLD)
        status, _, tool_error = run(PROGRAMS.deltaforge, "apply", r"resources\app.asar.jp.old",
                                    PATCH_FILE_NAME, r"resources\app.asar", cwd=probe.root)
        self.assertEqual(status, 1)
        self.assertTrue(tool_error.startswith("应用补丁时发生未知错误: "), tool_error)

        self.assertTranscript(folder, "tool_fails", 1, tool_error=tool_error.strip())
        self.assertOriginal(folder)

    def test_stage_one_stops_when_the_tool_is_missing(self):
        folder = self.app_folder()
        folder.remove(PROGRAMS.tool_name)
        transcript = self.assertTranscript(folder, "stop_tool_missing", 1)
        self.assertIn("错误: 未找到补丁工具 'deltaforge.exe'。", transcript)
        self.assertOriginal(folder)


class HeldArchive(ChineseAppFolderTest):
    """The game running: app.asar held open by another program that lets others only read it.
    A short hold is waited out; a longer one fails with advice, changes nothing, and the run
    after the game has closed succeeds."""

    def hold(self, folder, relative, seconds=None):
        """Starts holding the file; returns once it is held. Without `seconds`, the hold lasts
        until release() is called on the returned process."""
        arguments = [relative.replace("/", "\\")] + ([str(seconds)] if seconds is not None else [])
        holder = subprocess.Popen(PROGRAMS.command(HOLDER, *arguments), cwd=folder.root,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(holder.wait, RUN_LIMIT_SECONDS)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline(), b"held\n")
        holder.stdout.close()
        return holder

    def release(self, holder):
        holder.stdin.close()
        self.assertEqual(holder.wait(RUN_LIMIT_SECONDS), 0)

    def assertFiles(self, folder, archive, backup):
        """Both files as given (None: absent) and nothing else in resources."""
        expected = {name: data for name, data in (("app.asar", archive), ("app.asar.jp.old", backup))
                    if data is not None}
        self.assertEqual({p.name: p.read_bytes() for p in folder.path("resources").iterdir()}, expected)

    def test_a_hold_of_two_seconds_is_waited_out(self):
        folder = self.app_folder()
        self.hold(folder, TARGET, seconds=2)
        started = time.monotonic()
        self.assertTranscript(folder, "first_run", 0)
        self.assertGreater(time.monotonic() - started, 1.0, "the run did not meet the hold")
        self.assertFiles(folder, NEW, OLD)

    def test_a_lasting_hold_fails_with_advice_and_changes_nothing_until_the_game_closes(self):
        folder = self.app_folder()
        # First run: the backup cannot be made.
        holder = self.hold(folder, TARGET)
        self.assertTranscript(folder, "backup_refused", 1, description=(
            "无法将 'resources\\app.asar' 移动为 'resources\\app.asar.jp.old'：" + HELD_ADVICE))
        self.assertFiles(folder, OLD, None)
        self.release(holder)
        self.assertTranscript(folder, "first_run", 0)
        self.assertFiles(folder, NEW, OLD)

        # A later run: the tool cannot replace the archive; both files stay as they were.
        holder = self.hold(folder, TARGET)
        self.assertTranscript(folder, "tool_fails_backup_present", 1, tool_error=(
            "应用补丁时发生未知错误: 无法替换 'resources\\app.asar'：" + HELD_ADVICE))
        self.assertFiles(folder, NEW, OLD)
        self.release(holder)
        self.assertTranscript(folder, "second_run", 0)
        self.assertFiles(folder, NEW, OLD)


if __name__ == "__main__":
    PROGRAMS, unittest_argv = parse_programs()
    if not PROGRAMS.windows:
        sys.exit("windows_e2e.py checks a Windows build; give --emulator")
    holder_option = argparse.ArgumentParser(add_help=False)
    holder_option.add_argument("--holder", required=True)
    known, unittest_argv[1:] = holder_option.parse_known_args(unittest_argv[1:])
    HOLDER = Path(known.holder).resolve()
    unittest.main(argv=unittest_argv)
