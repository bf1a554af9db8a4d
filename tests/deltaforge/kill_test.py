#!/usr/bin/env python3
"""Kills deltaforge apply at random moments and counts what each kill left beside the output.

A run that dies at any moment must leave nothing a user would have to delete, and the output
must be either what it was before or the whole new file, never a part. Half the runs write a
new output, half replace an existing one. Prints the figures; fails if any kill left
something behind or tore the output.

Usage: kill_test.py --deltaforge PROGRAM [--emulator PREFIX] [--kills N] [--seed S]
"""

import argparse
import os
import random
import shlex
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ENVIRONMENT = dict(os.environ, WINEDEBUG="-all")
# Under Wine the server closes a killed program's handles, and so deletes its marked file,
# a moment after the process is gone.
SETTLE_SECONDS = 5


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
    parser.add_argument("--kills", type=int, default=0, help="default: 40, or 24 under an emulator")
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
        new = old + rng.randbytes(20 << 20)
        (folder / "old").write_bytes(old)
        (folder / "new").write_bytes(new)
        made = subprocess.run([*emulator, os.path.abspath(options.deltaforge), "create", "old", "new", "patch"],
                              cwd=folder, env=ENVIRONMENT, capture_output=True, timeout=600)
        if made.returncode != 0:
            sys.exit("create failed: " + made.stderr.decode("utf-8", "replace"))
        (folder / "new").unlink()
        earlier = b"the output of an earlier run"

        started = time.monotonic()
        whole = subprocess.run(command, cwd=folder, env=ENVIRONMENT, capture_output=True, timeout=600)
        run_seconds = time.monotonic() - started
        if whole.returncode != 0 or (folder / "output").read_bytes() != new:
            sys.exit("apply failed: " + whole.stderr.decode("utf-8", "replace"))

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

            deadline = time.monotonic() + SETTLE_SECONDS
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
        print("left behind:", ", ".join(sorted(left_names)))
    if figures["left something"] or figures["torn output"]:
        sys.exit(1)


if __name__ == "__main__":
    main()
