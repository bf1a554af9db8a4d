#!/usr/bin/env python3
"""Checks deltaforge against Debian's reference bsdiff/bspatch programs: patches made by the
reference apply with deltaforge, patches made by deltaforge apply with the reference bspatch,
and both rebuild the new file byte for byte.

Usage: bsdiff_interop_test.py --deltaforge PROGRAM [--emulator PREFIX] [unittest options]
Exits with status 77 (reported as skipped) when bsdiff or bspatch is not installed.
"""

import argparse
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SKIPPED = 77
COMMAND = []  # the emulator prefix, if any, and the program
ENVIRONMENT = dict(os.environ, WINEDEBUG="-all")


def small_edit(generator):
    old = bytearray(generator.randbytes(64 * 1024))
    new = bytearray(old)
    for _ in range(20):
        new[generator.randrange(len(new))] ^= 0x5A
    return bytes(old), bytes(new)


def insertion_and_deletion(generator):
    old = generator.randbytes(100 * 1024)
    new = old[:30000] + generator.randbytes(3000) + old[30000:60000] + old[64000:]
    return old, new


def unrelated(generator):
    return generator.randbytes(20000), generator.randbytes(25000)


def program_release(generator):
    """A few MB shaped like two builds of a program: code made of recurring instruction
    patterns, addresses that all move when code is inserted, a string table, edits."""
    patterns = [generator.randbytes(generator.randrange(2, 12)) for _ in range(300)]
    words = [bytes(generator.choice(b"abcdefghijklmnopqrstuvwxyz_") for _ in range(generator.randrange(3, 14)))
             for _ in range(2000)]

    def build(functions, shift):
        code = bytearray()
        for body, calls in functions:
            code += body
            for target in calls:
                code += b"\xe8" + ((target + shift) & 0xFFFFFFFF).to_bytes(4, "little")
        strings = b"\0".join(words) + b"\0"
        return bytes(code) + strings

    functions = []
    for _ in range(25000):
        body = b"".join(generator.choice(patterns) for _ in range(generator.randrange(4, 30)))
        calls = [generator.randrange(1 << 22) for _ in range(generator.randrange(0, 4))]
        functions.append((body, calls))
    old = build(functions, 0)

    changed = list(functions)
    for _ in range(40):  # new and edited functions; every call target moves by the insertion
        index = generator.randrange(len(changed))
        body = b"".join(generator.choice(patterns) for _ in range(generator.randrange(4, 30)))
        changed.insert(index, (body, []))
    for _ in range(200):
        index = generator.randrange(len(changed))
        body, calls = changed[index]
        changed[index] = (body[:-1] + bytes([body[-1] ^ 1]), calls)
    new = build(changed, 4096)
    return old, new


PAIRS = {"small edit": small_edit, "insertion and deletion": insertion_and_deletion,
         "unrelated random data": unrelated, "program release": program_release}


class ReferenceInteroperabilityTest(unittest.TestCase):
    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="deltaforge-interop-")
        self.folder = Path(self._folder.name)

    def tearDown(self):
        self._folder.cleanup()

    def run_in_folder(self, command):
        done = subprocess.run(command, cwd=self.folder, capture_output=True, env=ENVIRONMENT,
                              timeout=900, check=False)
        self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))

    def test_patches_cross_between_deltaforge_and_the_reference(self):
        for seed, (name, make_pair) in enumerate(PAIRS.items()):
            with self.subTest(name):
                old, new = make_pair(random.Random(seed))
                (self.folder / "old").write_bytes(old)
                (self.folder / "new").write_bytes(new)

                self.run_in_folder(["bsdiff", "old", "new", "reference.patch"])
                self.run_in_folder(COMMAND + ["apply", "old", "reference.patch", "from_reference"])
                self.assertTrue((self.folder / "from_reference").read_bytes() == new,
                                "deltaforge rebuilt a different file from the reference patch")

                self.run_in_folder(COMMAND + ["create", "old", "new", "deltaforge.patch"])
                self.run_in_folder(["bspatch", "old", "from_deltaforge", "deltaforge.patch"])
                self.assertTrue((self.folder / "from_deltaforge").read_bytes() == new,
                                "bspatch rebuilt a different file from deltaforge's patch")
                sizes = [(self.folder / patch).stat().st_size
                         for patch in ("reference.patch", "deltaforge.patch")]
                print(f"\n  {name}: {len(old)} -> {len(new)} bytes; patch sizes: "
                      f"reference {sizes[0]}, deltaforge {sizes[1]}", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deltaforge", required=True, help="the built program")
    parser.add_argument("--emulator", default="", help="command prefix that runs the program")
    options, rest = parser.parse_known_args()
    missing = [tool for tool in ("bsdiff", "bspatch") if shutil.which(tool) is None]
    if missing:
        print(f"SKIPPED: {' and '.join(missing)} not installed (Debian package 'bsdiff'; "
              "scripts/install-deps installs it)")
        sys.exit(SKIPPED)
    COMMAND.extend(shlex.split(options.emulator))
    COMMAND.append(os.path.abspath(options.deltaforge))
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
