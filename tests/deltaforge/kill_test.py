#!/usr/bin/env python3
"""Kills deltaforge apply at random moments and counts what each kill left beside the output.

A run that dies at any moment must leave nothing a user would have to delete, and the output
must be either what it was before or the whole new file, never a part. Half the runs write a
new output, half replace an existing one. Prints the figures; fails if any kill left
something behind or tore the output.

Usage: kill_test.py --deltaforge PROGRAM [--emulator PREFIX] [--kills N] [--seed S]
"""

import argparse
import bz2
import os
import random
import shlex
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from bsdiff40 import control, lay_out  # noqa: E402

ENVIRONMENT = dict(os.environ, WINEDEBUG="-all")
# Under Wine the server closes a killed program's handles, and so deletes its marked file,
# a moment after the process is gone.
SETTLE_SECONDS = 5


def patch_adding(old_size, extra):
    """A BSDIFF40 patch that keeps the old file and appends `extra`: one control triple, a diff
    stream of zeros, and `extra` as the extra stream. Made here rather than by create, which
    takes long in a sanitizer build."""
    return lay_out(old_size + len(extra), bz2.compress(control([(old_size, len(extra), 0)]), 1),
                   bz2.compress(bytes(old_size), 1), bz2.compress(extra, 1))


def open_for_writing_in(pid, folder):
    """Whether process `pid` holds a file in `folder` open that is not one of the inputs
    (on Linux an unnamed file shows as '#NNN (deleted)')."""
    try:
        links = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
    except OSError:
        return False
    inputs = {str(folder / "old"), str(folder / "patch")}
    return any(link.startswith(str(folder) + "/") and link not in inputs for link in links)


def leftovers(folder):
    return sorted(name for name in os.listdir(folder) if name not in ("old", "patch", "output"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deltaforge", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--kills", type=int, default=0,
                        help="default: 40, or 24 under an emulator, fewer for a slow build")
    parser.add_argument("--seed", type=int, default=33)
    options = parser.parse_args()
    emulator = shlex.split(options.emulator)
    kills = options.kills or (24 if emulator else 40)
    rng = random.Random(options.seed)
    command = [*emulator, os.path.abspath(options.deltaforge), "apply", "old", "patch", "output"]

    with tempfile.TemporaryDirectory(prefix="deltaforge-kill-") as name:
        folder = Path(name)
        # A patch that is mostly new bytes: apply spends its time decoding and writing them.
        old = rng.randbytes(1 << 20)
        extra = rng.randbytes(12 << 20)
        new = old + extra
        (folder / "old").write_bytes(old)
        (folder / "patch").write_bytes(patch_adding(len(old), extra))
        earlier = b"the output of an earlier run"

        # Timed on the second run: the first may include starting Wine's server.
        for _ in range(2):
            started = time.monotonic()
            whole = subprocess.run(command, cwd=folder, env=ENVIRONMENT, capture_output=True, timeout=600)
            run_seconds = time.monotonic() - started
        if whole.returncode != 0 or (folder / "output").read_bytes() != new:
            sys.exit("apply failed: " + whole.stderr.decode("utf-8", "replace"))

        # A slow build (sanitizers) gets fewer kills, so that the test stays within a minute.
        kills = max(12, min(kills, int(40 / (run_seconds * 0.6)))) if not options.kills else kills
        figures = {"kills": 0, "while writing": 0, "finished first": 0, "left something": 0, "torn output": 0}
        left_names = set()
        for round_number in range(kills):
            replacing = round_number % 2 == 1
            (folder / "output").unlink(missing_ok=True)
            if replacing:
                (folder / "output").write_bytes(earlier)
            process = subprocess.Popen(command, cwd=folder, env=ENVIRONMENT, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, start_new_session=True)
            time.sleep(rng.uniform(0, run_seconds * 1.1))
            writing = open_for_writing_in(process.pid, folder) or bool(leftovers(folder))
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            status = process.wait()
            figures["kills"] += 1
            if status == 0:
                figures["finished first"] += 1
            figures["while writing"] += writing

            deadline = time.monotonic() + (SETTLE_SECONDS if emulator else 0)
            while leftovers(folder) and time.monotonic() < deadline:
                time.sleep(0.1)
            if leftovers(folder):
                figures["left something"] += 1
                left_names.update(leftovers(folder))
                for name_left in leftovers(folder):
                    (folder / name_left).unlink()
            output = (folder / "output").read_bytes() if (folder / "output").exists() else None
            if output not in ((earlier if replacing else None), new):
                figures["torn output"] += 1

    platform = "under " + options.emulator if emulator else "natively"
    print(f"deltaforge apply killed at random moments {platform}, one run taking {run_seconds:.2f} s:")
    print(", ".join(f"{key}: {value}" for key, value in figures.items()))
    if left_names:
        names = sorted(left_names)
        print("left behind:", ", ".join(names[:5]) + (f" and {len(names) - 5} more" if len(names) > 5 else ""))
    if figures["left something"] or figures["torn output"]:
        sys.exit(1)


if __name__ == "__main__":
    main()
