#!/usr/bin/env python3
"""Runs the built deltaforge program as a user would and checks what the user sees: the exit
status, every line on standard output and standard error, and the files left behind.

Usage: end_to_end_test.py --deltaforge PROGRAM [--emulator PREFIX] [unittest options]
PREFIX (for instance "wine") is put before the program when it was built for another system.
"""

import argparse
import os
import random
import shlex
import stat
import subprocess
import sys
import tempfile
import threading
import unittest
from fractions import Fraction
from pathlib import Path

COMMAND = []  # the emulator prefix, if any, and the program
ENVIRONMENT = dict(os.environ, WINEDEBUG="-all")  # keep Wine's own notes off standard error

RULE = "-" * 30


def run(folder, *arguments):
    """Runs the program in `folder`; returns (status, stdout lines, stderr lines)."""
    done = subprocess.run(COMMAND + list(arguments), cwd=folder, capture_output=True,
                          env=ENVIRONMENT, timeout=600, check=False)
    return done.returncode, lines_of(done.stdout), lines_of(done.stderr)


def lines_of(raw):
    text = raw.decode("utf-8").replace("\r\n", "\n")
    if not text:
        return []
    if not text.endswith("\n"):
        raise AssertionError(f"output does not end its last line: {text!r}")
    return text[:-1].split("\n")


def kilobytes(byte_count):
    # Fraction rounding sends exact ties to the even digit.
    hundredths = round(Fraction(byte_count, 1024) * 100)
    return f"{hundredths // 100}.{hundredths % 100:02d}"


def create_lines(old, new, patch, old_size, new_size, patch_size):
    return [f"正在读取旧文件: {old}", f"正在读取新文件: {new}", "正在计算差异并生成补丁...",
            f"正在将补丁写入: {patch}", RULE, "补丁创建成功！",
            f"  - 旧文件大小: {kilobytes(old_size)} KB", f"  - 新文件大小: {kilobytes(new_size)} KB",
            f"  - 补丁文件大小: {kilobytes(patch_size)} KB", RULE]


def apply_lines(old, patch, output, output_size):
    return [f"正在读取旧文件: {old}", f"正在读取补丁文件: {patch}", "正在应用补丁...",
            f"正在将还原后的新文件写入: {output}", RULE, "补丁应用成功！",
            f"  - 输出文件 '{output}' 已生成。", f"  - 输出文件大小: {kilobytes(output_size)} KB", RULE]


def snapshot(folder):
    """Every file and folder under `folder` with its content, to prove nothing changed."""
    return {path.relative_to(folder).as_posix(): path.read_bytes() if path.is_file() else None
            for path in sorted(Path(folder).rglob("*"))}


def sample_pair():
    generator = random.Random(20240501)
    old = generator.randbytes(384)  # 0.375 KB: a tie, shown as 0.38
    new = old[:100] + generator.randbytes(1000) + old[100:250] + old[300:] + bytes(202)
    assert len(new) == 1536  # 1.50 KB
    return old, new


class FolderTest(unittest.TestCase):
    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="deltaforge-e2e-")
        self.folder = Path(self._folder.name)

    def tearDown(self):
        self._folder.cleanup()

    def write(self, name, data):
        (self.folder / name).write_bytes(data)

    def read(self, name):
        return (self.folder / name).read_bytes()

    def create_and_apply(self, old_name, new_name, patch_name, output_name):
        """Runs create, then apply, checking both complete outputs; returns the patch."""
        old, new = self.read(old_name), self.read(new_name)
        status, out, err = run(self.folder, "create", old_name, new_name, patch_name)
        self.assertEqual((status, err), (0, []))
        patch = self.read(patch_name)
        self.assertEqual(out, create_lines(old_name, new_name, patch_name, len(old), len(new),
                                           len(patch)))
        self.assertTrue(patch.startswith(b"BSDIFF40"))

        status, out, err = run(self.folder, "apply", old_name, patch_name, output_name)
        self.assertEqual((status, err), (0, []))
        self.assertEqual(out, apply_lines(old_name, patch_name, output_name, len(new)))
        self.assertEqual(self.read(output_name), new)
        return patch


class RoundTripTest(FolderTest):
    def test_create_then_apply_with_chinese_file_names(self):
        old, new = sample_pair()
        self.write("旧版本.bin", old)
        self.write("新版本.bin", new)
        self.create_and_apply("旧版本.bin", "新版本.bin", "更新.patch", "还原.bin")
        self.assertEqual(self.read("旧版本.bin"), old)

    def test_empty_and_identical_files(self):
        data = random.Random(3).randbytes(5000)
        pairs = {"empty to empty": (b"", b""), "empty to data": (b"", data),
                 "data to empty": (data, b""), "identical": (data, data)}
        for name, (old, new) in pairs.items():
            with self.subTest(name):
                self.write("old", old)
                self.write("new", new)
                self.create_and_apply("old", "new", "patch", "output")

    def test_apply_replaces_existing_files_including_the_old_file(self):
        old, new = sample_pair()
        self.write("old", old)
        self.write("new", new)
        self.write("patch", b"an earlier patch")
        self.write("output", b"an earlier output")
        self.create_and_apply("old", "new", "patch", "output")

        status, out, err = run(self.folder, "apply", "old", "patch", "old")
        self.assertEqual((status, out, err), (0, apply_lines("old", "patch", "old", len(new)), []))
        self.assertEqual(self.read("old"), new)
        self.assertEqual(sorted(snapshot(self.folder)), ["new", "old", "output", "patch"])


class FailureTest(FolderTest):
    def setUp(self):
        super().setUp()
        old, new = sample_pair()
        self.write("old", old)
        self.write("new", new)
        status, _, _ = run(self.folder, "create", "old", "new", "patch")
        self.assertEqual(status, 0)
        self.write("not_a_patch", "这不是补丁文件\n".encode() * 20)
        self.write("truncated", self.read("patch")[:40])
        self.write("output", b"the previous output")
        (self.folder / "folder").mkdir()

    def test_each_failure_prints_one_line_and_leaves_every_file_alone(self):
        create_failed = "创建补丁时发生未知错误: "
        apply_failed = "应用补丁时发生未知错误: "
        # (arguments, standard output lines printed before the failing step, error line
        # or, ending in ": ", the error line's start)
        cases = [
            (["create", "missing", "new", "created"], 1, "错误: 文件未找到 - missing"),
            (["create", "old", "missing", "created"], 2, "错误: 文件未找到 - missing"),
            (["create", "old", "new", "nowhere/created"], 4, "错误: 文件未找到 - nowhere/created"),
            (["create", "old", "folder", "created"], 2, create_failed),
            (["apply", "missing", "patch", "output"], 1, "错误: 文件未找到 - missing"),
            (["apply", "old", "missing", "output"], 2, "错误: 文件未找到 - missing"),
            (["apply", "old", "patch", "nowhere/output"], 4, "错误: 文件未找到 - nowhere/output"),
            (["apply", "old", "folder", "output"], 2, apply_failed),
            (["apply", "old", "not_a_patch", "output"], 3, apply_failed),
            (["apply", "old", "truncated", "output"], 3, apply_failed),
            (["apply", "old", "not_a_patch", "old"], 3, apply_failed),
            (["create", "old", "new", "folder"], 4, "创建补丁时发生未知错误: 这是一个目录，不是文件 - folder"),
            (["apply", "old", "patch", "folder"], 4, "应用补丁时发生未知错误: 这是一个目录，不是文件 - folder"),
        ]
        for arguments, steps_printed, error in cases:
            with self.subTest(" ".join(arguments)):
                before = snapshot(self.folder)
                status, out, err = run(self.folder, *arguments)
                self.assertEqual(status, 1)
                if arguments[0] == "create":
                    announced = create_lines(*arguments[1:], 0, 0, 0)
                else:
                    announced = apply_lines(*arguments[1:], 0)
                self.assertEqual(out, announced[:steps_printed])
                self.assertEqual(len(err), 1, err)
                if error.endswith(": "):
                    self.assertTrue(err[0].startswith(error) and len(err[0]) > len(error), err)
                else:
                    self.assertEqual(err[0], error)
                self.assertEqual(snapshot(self.folder), before)


class OutputKindsTest(FolderTest):
    """An output that already exists and is not a plain file: what it is stays what it is."""

    def setUp(self):
        super().setUp()
        self.old, self.new = sample_pair()
        self.write("old", self.old)
        self.write("new", self.new)
        status, _, _ = run(self.folder, "create", "old", "new", "patch")
        self.assertEqual(status, 0)

    def apply_to(self, output):
        status, out, err = run(self.folder, "apply", "old", "patch", output)
        self.assertEqual((status, out, err), (0, apply_lines("old", "patch", output, len(self.new)), []))

    def test_a_device_is_written_in_place_and_never_replaced(self):
        device = "NUL" if len(COMMAND) > 1 else "/dev/null"
        self.apply_to(device)
        if device == "/dev/null":
            self.assertTrue(stat.S_ISCHR(os.stat(device).st_mode))
        self.assertEqual(sorted(snapshot(self.folder)), ["new", "old", "patch"])

    def test_links_fifos_and_permission_bits(self):
        if len(COMMAND) > 1:
            self.skipTest("links, FIFOs and permission bits are POSIX")
        with self.subTest("a regular output keeps its permission bits"):
            self.write("output", b"earlier")
            os.chmod(self.folder / "output", 0o640)
            self.apply_to("output")
            self.assertEqual((self.read("output"), stat.S_IMODE(os.stat(self.folder / "output").st_mode)),
                             (self.new, 0o640))
        (self.folder / "real").mkdir()
        for name, existing in (("a link", b"earlier"), ("a dangling link", None)):
            with self.subTest(name + " has the file it leads to replaced"):
                link, target = self.folder / "link", self.folder / "real" / "target"
                link.unlink(missing_ok=True)
                target.unlink(missing_ok=True)
                if existing is not None:
                    target.write_bytes(existing)
                link.symlink_to("real/target")
                self.apply_to("link")
                self.assertEqual((os.readlink(link), target.read_bytes()), ("real/target", self.new))
                self.assertEqual(sorted(p.name for p in (self.folder / "real").iterdir()), ["target"])
        with self.subTest("a FIFO is written to its reader"):
            fifo = self.folder / "fifo"
            os.mkfifo(fifo)
            received = []
            reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()), daemon=True)
            reader.start()
            self.apply_to("fifo")
            reader.join(60)
            self.assertEqual(received, [self.new])
            self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))


class WrongOldFileTest(FolderTest):
    def test_a_patch_refuses_every_old_file_but_its_own_and_writes_nothing(self):
        old, new = sample_pair()
        self.write("old", old)
        self.write("new", new)
        self.assertEqual(run(self.folder, "create", "old", "new", "patch")[0], 0)
        middle = len(old) // 2
        other_version = "应用补丁时发生未知错误: 此补丁是为该文件的另一个版本制作的，不适用于当前文件"
        cases = {
            "one byte changed in the middle": (old[:middle] + bytes([old[middle] ^ 1]) + old[middle + 1:],
                                               other_version),
            "one byte short": (old[:-1], other_version),
            "one byte longer": (old + b"\0", other_version),
            "the new file itself": (new, "应用补丁时发生未知错误: 该文件已经是打过此补丁的版本，无需再次应用"),
            "empty": (b"", other_version),
        }
        for name, (given, error) in cases.items():
            with self.subTest(name):
                self.write("given", given)
                before = snapshot(self.folder)
                status, out, err = run(self.folder, "apply", "given", "patch", "output")
                self.assertEqual((status, out, err),
                                 (1, apply_lines("given", "patch", "output", 0)[:3], [error]))
                self.assertEqual(snapshot(self.folder), before)


class CommandLineTest(FolderTest):
    def test_usage_errors_end_with_status_2_and_touch_nothing(self):
        self.write("old", b"old")
        self.write("patch", b"patch")
        # (arguments, words the error line must name)
        cases = [
            ([], ["create", "apply"]),
            (["frob"], ["frob", "create", "apply"]),
            (["frob", "old", "patch", "output"], ["frob", "create", "apply"]),
            (["apply", "old", "patch"], ["output_file"]),
            (["apply", "old", "patch", "output", "extra"], ["extra"]),
            (["create"], ["old_file", "new_file", "patch_file"]),
            (["create", "old", "old", "output", "extra"], ["extra"]),
            (["--frob"], ["--frob"]),
        ]
        for arguments, named in cases:
            with self.subTest(" ".join(arguments) or "no arguments"):
                before = snapshot(self.folder)
                status, out, err = run(self.folder, *arguments)
                self.assertEqual((status, out), (2, []))
                self.assertEqual(len(err), 2, err)
                usage, error = err
                self.assertTrue(usage.startswith("用法: deltaforge"), usage)
                if arguments and arguments[0] in ("create", "apply"):
                    self.assertIn(arguments[0], usage)
                self.assertTrue(error.startswith("错误: "), error)
                for word in named:
                    self.assertIn(word, error)
                self.assertEqual(snapshot(self.folder), before)

    def test_help_shows_each_text_whole_and_ends_with_status_0(self):
        program_help = [["一个用于创建和应用二进制文件补丁的工具。"], ["可用的命令:"],
                        ["create", "比较两个文件并创建一个补丁文件。"],
                        ["apply", "将补丁应用到旧文件以生成新文件。"]]
        create_help = [["比较两个文件并创建一个补丁文件。"], ["old_file", "旧版本（原始）文件路径"],
                       ["new_file", "新版本文件路径"], ["patch_file", "要生成的补丁文件路径"]]
        apply_help = [["将补丁应用到旧文件以生成新文件。"], ["old_file", "旧版本（原始）文件路径"],
                      ["patch_file", "要应用的补丁文件路径"], ["output_file", "还原后输出的新文件路径"]]
        cases = [(["-h"], program_help), (["--help"], program_help),
                 (["create", "-h"], create_help), (["apply", "--help"], apply_help),
                 (["apply", "old", "-h"], apply_help)]
        for arguments, expected in cases:
            with self.subTest(" ".join(arguments)):
                status, out, err = run(self.folder, *arguments)
                self.assertEqual((status, err), (0, []))
                # Each text sits whole on one line, beside the name it explains.
                shown = [line.split() for line in out]
                for words in expected:
                    self.assertIn(words, shown)
                self.assertEqual(list(self.folder.iterdir()), [])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deltaforge", required=True, help="the built program")
    parser.add_argument("--emulator", default="", help="command prefix that runs the program")
    options, rest = parser.parse_known_args()
    COMMAND.extend(shlex.split(options.emulator))
    COMMAND.append(os.path.abspath(options.deltaforge))
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
