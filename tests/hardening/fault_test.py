#!/usr/bin/env python3
"""deltaforge under faults: a write that fails part-way (a file-size limit standing in for a
full disk), inputs it cannot read, and an input cut short while it is read. Each must end with status 1 and one error line naming
the path, and leave every file as it was: no partial output, no temporary file.

Usage: fault_test.py --deltaforge PROGRAM [unittest options]
Run as root, the unreadable-file cases drop to the user nobody with setpriv (root reads
any file); they are skipped, saying why, when that is not possible.
"""

import argparse
import bz2
import os
import random
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from bsdiff40 import control, lay_out  # noqa: E402

PROGRAM = None
FAILURE_PREFIXES = {"apply": "应用补丁时发生未知错误: ", "create": "创建补丁时发生未知错误: "}
FILE_TOO_LARGE = "文件过大"
IS_A_FOLDER = "这是一个目录，不是文件"
ACCESS_REFUSED = "拒绝访问"
SIZE_LIMIT = 1 << 20
DROP_TO_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def snapshot(folder):
    """Every entry under `folder`: kind, permission bits and, where readable, content."""
    entries = {}
    for path in sorted(Path(folder).rglob("*")):
        mode = path.lstat().st_mode
        try:
            content = path.read_bytes() if stat.S_ISREG(mode) else None
        except PermissionError:
            content = "unreadable"
        entries[path.relative_to(folder).as_posix()] = (stat.S_IFMT(mode), stat.S_IMODE(mode), content)
    return entries


def run(folder, arguments, size_limit=None, prefix=()):
    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size_limit, size_limit))

    # subprocess puts SIGXFSZ back to its default for the child: the program itself must
    # turn the signal off so that the write fails with an error instead of killing it.
    done = subprocess.run([*prefix, PROGRAM, *arguments], cwd=folder, capture_output=True, timeout=300,
                          preexec_fn=limit_file_size if size_limit else None, check=False)
    return done.returncode, done.stderr.decode("utf-8", "replace").splitlines()


class FaultTest(unittest.TestCase):
    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="deltaforge-fault-")
        self.folder = Path(self._folder.name)
        generator = random.Random(6)
        self.old = generator.randbytes(64 * 1024)
        # Random bytes do not compress: both the patch and the new file pass the size limit.
        self.new = self.old[:32 * 1024] + generator.randbytes(3 * SIZE_LIMIT)

    def tearDown(self):
        for path in self.folder.rglob("*"):
            path.chmod(0o755 if path.is_dir() else 0o644)
        self._folder.cleanup()

    def write(self, name, data):
        (self.folder / name).write_bytes(data)

    def make_patch(self):
        self.write("old.bin", self.old)
        self.write("new.bin", self.new)
        status, errors = run(self.folder, ["create", "old.bin", "new.bin", "patch.bin"])
        self.assertEqual((status, errors), (0, []))

    def assert_fails_cleanly(self, arguments, names, detail, size_limit=None, prefix=()):
        before = snapshot(self.folder)
        status, errors = run(self.folder, arguments, size_limit, prefix)
        self.assertEqual(status, 1, errors)
        self.assertEqual(len(errors), 1, errors)
        self.assertTrue(errors[0].startswith(FAILURE_PREFIXES[arguments[0]]), errors[0])
        self.assertIn(detail, errors[0])
        self.assertIn(names, errors[0])
        self.assertEqual(snapshot(self.folder), before, "a file changed or was left behind")


class WriteFailsPartWay(FaultTest):
    def test_apply(self):
        self.make_patch()
        for existing in [b"the output of an earlier run\n", None]:
            with self.subTest(existing_output=existing is not None):
                (self.folder / "out.bin").unlink(missing_ok=True)
                if existing is not None:
                    self.write("out.bin", existing)
                self.assert_fails_cleanly(["apply", "old.bin", "patch.bin", "out.bin"], "out.bin",
                                          FILE_TOO_LARGE, size_limit=SIZE_LIMIT)

    def test_create(self):
        self.write("old.bin", self.old)
        self.write("new.bin", self.new)
        self.write("patch.bin", b"an earlier patch\n")
        self.assert_fails_cleanly(["create", "old.bin", "new.bin", "patch.bin"], "patch.bin",
                                  FILE_TOO_LARGE, size_limit=SIZE_LIMIT)

    def test_output_replaces_an_input(self):
        # The output names the old file: the failed write must not have eaten it.
        self.make_patch()
        self.assert_fails_cleanly(["apply", "old.bin", "patch.bin", "old.bin"], "old.bin", FILE_TOO_LARGE,
                                  size_limit=SIZE_LIMIT)


class MemoryRunsOut(FaultTest):
    """Address space limited from too little to enough: apply either finishes with the new
    file or fails cleanly, whichever step the memory or the threads it asks for run out in,
    never ends on a signal."""

    def test_apply(self):
        if b"AddressSanitizer" in Path(PROGRAM).read_bytes():
            self.skipTest("the sanitizer build reserves far more address space than any limit here")
        self.make_patch()
        outcomes = set()
        for megabytes in range(20, 100, 2):
            limit = megabytes << 20
            with self.subTest(address_space_mb=megabytes):
                before = snapshot(self.folder)
                done = subprocess.run([PROGRAM, "apply", "old.bin", "patch.bin", "out.bin"], cwd=self.folder,
                                      capture_output=True, timeout=300, check=False,
                                      preexec_fn=lambda limit=limit: resource.setrlimit(resource.RLIMIT_AS,
                                                                                         (limit, limit)))
                errors = done.stderr.decode("utf-8", "replace").splitlines()
                outcomes.add(done.returncode)
                if done.returncode == 0:
                    self.assertEqual((self.folder / "out.bin").read_bytes(), self.new)
                    (self.folder / "out.bin").unlink()
                else:
                    self.assertEqual(done.returncode, 1, errors)
                    self.assertEqual(len(errors), 1, errors)
                    self.assertTrue(errors[0].startswith(FAILURE_PREFIXES["apply"]), errors[0])
                    self.assertEqual(snapshot(self.folder), before, "a file changed or was left behind")
        self.assertEqual(outcomes, {0, 1}, "the limits should span failure and success")


class FolderWhereAFileIsExpected(FaultTest):
    def test_cases(self):
        self.make_patch()
        (self.folder / "folder").mkdir()
        (self.folder / "folder" / "inside.bin").write_bytes(b"kept")
        cases = [
            (["apply", "folder", "patch.bin", "out.bin"], "folder", IS_A_FOLDER),
            (["apply", "old.bin", "folder", "out.bin"], "folder", IS_A_FOLDER),
            (["create", "folder", "new.bin", "out.bin"], "folder", IS_A_FOLDER),
            (["create", "old.bin", "folder", "out.bin"], "folder", IS_A_FOLDER),
            # The output is a folder: the finished file cannot take its place.
            (["apply", "old.bin", "patch.bin", "folder"], "folder", ""),
        ]
        for arguments, names, detail in cases:
            with self.subTest(arguments=" ".join(arguments)):
                self.assert_fails_cleanly(arguments, names, detail)


class UnreadableFile(FaultTest):
    def unprivileged_prefix(self):
        if os.geteuid() != 0:
            return []
        if shutil.which("setpriv") is None:
            self.skipTest("running as root, which reads any file, and setpriv is missing to drop to nobody")
        self.folder.chmod(0o777)
        probe = subprocess.run([*DROP_TO_NOBODY, PROGRAM, "--help"], cwd=self.folder, capture_output=True,
                               check=False)
        if probe.returncode != 0:
            self.skipTest(f"the user nobody cannot run {PROGRAM} (status {probe.returncode}); "
                          "root reads any file, so the case cannot be made")
        return DROP_TO_NOBODY

    def test_cases(self):
        self.make_patch()
        prefix = self.unprivileged_prefix()
        for name in ["old.bin", "new.bin", "patch.bin"]:
            (self.folder / name).chmod(0o644)
        cases = [
            (["apply", "old.bin", "patch.bin", "out.bin"], "old.bin"),
            (["apply", "old.bin", "patch.bin", "out.bin"], "patch.bin"),
            (["create", "old.bin", "new.bin", "out.bin"], "new.bin"),
        ]
        for arguments, unreadable in cases:
            with self.subTest(arguments=" ".join(arguments), unreadable=unreadable):
                (self.folder / unreadable).chmod(0)
                try:
                    self.assert_fails_cleanly(arguments, unreadable, ACCESS_REFUSED, prefix=prefix)
                finally:
                    (self.folder / unreadable).chmod(0o644)


def copying_patch(size):
    """A patch of one triple that rebuilds the first `size` bytes of the old file unchanged."""
    return lay_out(size, bz2.compress(control([(size, 0, 0)]), 9), bz2.compress(bytes(size), 9), bz2.compress(b"", 9))


class InputCutShortWhileApplying(FaultTest):
    """The old file cut short by another program while the patch is applied: a read error,
    never a signal, and nothing written."""

    def test_apply(self):
        size = 96 << 20
        generator = random.Random(7)
        self.write("patch.bin", copying_patch(size))
        hits = 0
        for trial in range(5):
            with self.subTest(trial=trial):
                old = bytearray(size)
                for offset in range(0, size, 1 << 20):
                    old[offset:offset + 4096] = generator.randbytes(4096)
                self.write("old.bin", bytes(old))
                process = subprocess.Popen([PROGRAM, "apply", "old.bin", "patch.bin", "out.bin"], cwd=self.folder,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                for line in process.stdout:
                    if "正在应用补丁" in line.decode("utf-8", "replace"):
                        os.truncate(self.folder / "old.bin", 1 << 20)
                        break
                rest, errors = process.communicate(timeout=300)
                del rest
                errors = errors.decode("utf-8", "replace").splitlines()
                if process.returncode == 0:
                    # Done before the cut: the output must then be the whole file.
                    self.assertEqual((self.folder / "out.bin").read_bytes(), bytes(old))
                    (self.folder / "out.bin").unlink()
                    continue
                hits += 1
                self.assertEqual(process.returncode, 1, errors)
                self.assertEqual(len(errors), 1, errors)
                self.assertTrue(errors[0].startswith(FAILURE_PREFIXES["apply"]), errors[0])
                self.assertIn("old.bin", errors[0])
                self.assertEqual(sorted(path.name for path in self.folder.iterdir()), ["old.bin", "patch.bin"],
                                 "a file was left behind")
        self.assertGreater(hits, 0, "no trial cut the file short before the apply was done")


def main():
    global PROGRAM
    parser = argparse.ArgumentParser()
    parser.add_argument("--deltaforge", required=True)
    arguments, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(arguments.deltaforge)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
