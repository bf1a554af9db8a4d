#!/usr/bin/env python3
"""deltaforge apply on files far larger than the memory it may take: an old file of more than
2 GiB and a new one of 768 MiB, rebuilt under an address-space limit of 512 MiB. The old file
is sparse and the patch is made here, so the test needs little disk and no create.

Usage: bounded_memory_test.py --deltaforge PROGRAM [--emulator PREFIX] [--sanitized ON|OFF]
Exits with 77 (skipped) where the limit cannot apply: under an emulator, whose own address
space it would cut, and in a sanitizer build, which reserves terabytes of it.
"""

import argparse
import bz2
import hashlib
import os
import random
import resource
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from bsdiff40 import control, lay_out  # noqa: E402

MIB = 1 << 20
GIB = 1 << 30
ADDRESS_SPACE_LIMIT = 512 * MIB
OLD_SIZE = 2 * GIB + 3 * MIB + 17
CHUNK = 8 * MIB

# The new file: old [0, 512 MiB) with some bytes raised, then old [1.5 GiB, 1.75 GiB) likewise,
# then 1 MiB of literal bytes.
FIRST_RUN = (0, 512 * MIB)
SECOND_RUN = (3 * GIB // 2, 256 * MIB)
EXTRA_SIZE = MIB


def old_blocks(generator):
    """Random blocks of the old file by offset; the rest of it is a hole, read as zeros."""
    return {offset: generator.randbytes(64 * 1024) for offset in range(5 * MIB, OLD_SIZE - MIB, 97 * MIB)}


def raised(generator, length):
    """Positions within a run and the amount each byte there is raised by."""
    return {generator.randrange(length): generator.randrange(1, 256) for _ in range(2000)}


def make_files(folder):
    generator = random.Random(34)
    blocks = old_blocks(generator)
    old_path = os.path.join(folder, "old.bin")
    with open(old_path, "wb") as out:
        for offset, data in sorted(blocks.items()):
            out.seek(offset)
            out.write(data)
        out.truncate(OLD_SIZE)

    runs = [(start, length, raised(generator, length)) for start, length in (FIRST_RUN, SECOND_RUN)]
    extra = generator.randbytes(EXTRA_SIZE)

    # Two triples: the first run, a seek to the second, the second run and the literal bytes.
    triples = control([(FIRST_RUN[1], 0, SECOND_RUN[0] - FIRST_RUN[1]), (SECOND_RUN[1], EXTRA_SIZE, 0)])
    diff = bz2.BZ2Compressor(9)
    diff_parts = []
    expected = hashlib.sha256()
    with open(old_path, "rb") as old:
        for start, length, raises in runs:
            old.seek(start)
            for chunk_start in range(0, length, CHUNK):
                size = min(CHUNK, length - chunk_start)
                differences = bytearray(size)
                new_bytes = bytearray(old.read(size))
                for at, amount in raises.items():
                    if chunk_start <= at < chunk_start + size:
                        differences[at - chunk_start] = amount
                        new_bytes[at - chunk_start] = (new_bytes[at - chunk_start] + amount) & 0xFF
                diff_parts.append(diff.compress(bytes(differences)))
                expected.update(new_bytes)
    diff_parts.append(diff.flush())
    expected.update(extra)

    new_size = FIRST_RUN[1] + SECOND_RUN[1] + EXTRA_SIZE
    patch_path = os.path.join(folder, "large.patch")
    with open(patch_path, "wb") as out:
        out.write(lay_out(new_size, bz2.compress(triples, 9), b"".join(diff_parts), bz2.compress(extra, 9)))
    return old_path, patch_path, new_size, expected.hexdigest()


def file_hash(path):
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        while chunk := source.read(CHUNK):
            digest.update(chunk)
    return digest.hexdigest()


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deltaforge", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--sanitized", default="OFF")
    arguments = parser.parse_args()
    if shlex.split(arguments.emulator):
        print("skipped: an address-space limit would cut the emulator's own")
        return 77
    if arguments.sanitized.upper() in ("ON", "1", "TRUE", "YES"):
        print("skipped: the sanitizers reserve more address space than the limit")
        return 77

    with tempfile.TemporaryDirectory() as folder:
        old_path, patch_path, new_size, expected = make_files(folder)
        output_path = os.path.join(folder, "new.bin")
        done = subprocess.run([arguments.deltaforge, "apply", old_path, patch_path, output_path],
                              capture_output=True, preexec_fn=limit_address_space, timeout=600, check=False)
        failures = []
        if done.returncode != 0:
            failures.append(f"status {done.returncode}: {done.stderr.decode('utf-8', 'replace').strip()}")
        elif os.path.getsize(output_path) != new_size:
            failures.append(f"output of {os.path.getsize(output_path)} bytes, not {new_size}")
        elif file_hash(output_path) != expected:
            failures.append("the output is not the new file")
        for failure in failures:
            print(f"FAIL: {failure}")
        if not failures:
            print(f"ok: a {OLD_SIZE}-byte old file and a {new_size}-byte new one within "
                  f"{ADDRESS_SPACE_LIMIT // MIB} MiB of address space")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
