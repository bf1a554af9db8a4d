#!/usr/bin/env python3
"""`deltaforge apply` on every patch of the malformed corpus: status 1, exactly one line on
standard error (the apply failure, not running out of memory), no output file, the folder
otherwise untouched, and a modest peak memory.

Usage: malformed_patches_test.py --deltaforge PROGRAM --corpus FOLDER
"""

import argparse
import resource
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

FAILURE_PREFIX = "应用补丁时发生未知错误: "
OUT_OF_MEMORY = "内存不足"
# Peak resident memory of any one run, in KiB (Linux's unit). A patch of a few hundred bytes
# must not grow the output anywhere near its declared gigabytes; this leaves room for a
# sanitizer build's own overhead.
PEAK_MEMORY_LIMIT_KIB = 256 * 1024


def snapshot(folder):
    return {path.name: path.read_bytes() for path in sorted(folder.iterdir())}


def check(program, patch_file, work):
    """Runs one apply; returns a list of problems, empty when all is well."""
    folder = work / patch_file.stem
    folder.mkdir()
    (folder / "old.bin").write_bytes(bytes([10, 20, 30, 40, 50, 60, 70, 80]) * 64)
    shutil.copyfile(patch_file, folder / "patch.bin")
    before = snapshot(folder)
    done = subprocess.run([program, "apply", "old.bin", "patch.bin", "new.bin"], cwd=folder,
                          capture_output=True, timeout=120, check=False)
    problems = []
    errors = done.stderr.decode("utf-8", "replace").splitlines()
    if done.returncode != 1:
        problems.append(f"status {done.returncode}, expected 1")
    if len(errors) != 1:
        problems.append(f"{len(errors)} lines on standard error, expected 1: {errors!r}")
    elif not errors[0].startswith(FAILURE_PREFIX) or OUT_OF_MEMORY in errors[0]:
        problems.append(f"unexpected error line: {errors[0]!r}")
    if snapshot(folder) != before:
        problems.append("the folder changed (an output or temporary file was left behind)")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deltaforge", required=True)
    parser.add_argument("--corpus", required=True, type=Path)
    arguments = parser.parse_args()

    patches = sorted(arguments.corpus.glob("*.patch"))
    if not patches:
        print(f"no patches in {arguments.corpus}", file=sys.stderr)
        return 1
    failures = 0
    with tempfile.TemporaryDirectory(prefix="deltaforge-malformed-") as work:
        for patch_file in patches:
            problems = check(arguments.deltaforge, patch_file, Path(work))
            failures += bool(problems)
            print(f"{'FAIL' if problems else 'ok  '} {patch_file.name}")
            for problem in problems:
                print(f"     {problem}")
    print(f"{len(patches) - failures} of {len(patches)} malformed patches refused cleanly")
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    print(f"largest peak memory of a run: {peak // 1024} MiB")
    if peak > PEAK_MEMORY_LIMIT_KIB:
        print(f"FAIL: above the {PEAK_MEMORY_LIMIT_KIB // 1024} MiB allowed")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
