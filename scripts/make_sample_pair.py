#!/usr/bin/env python3
"""Writes a sample old/new file pair: a few MB of structured data and an edited copy."""
import random
import sys

def main(old_path: str, new_path: str) -> None:
    rng = random.Random(2026)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(3, 10)))
             for _ in range(2000)]
    records = [b"%08d " % i + b" ".join(rng.choice(words) for _ in range(12)) + b"\n"
               for i in range(40000)]
    old = b"".join(records)
    edited = list(records)
    for _ in range(300):
        i = rng.randrange(len(edited))
        edited[i] = edited[i].replace(b" ", b"_", 2)
    edited[1000:1000] = [rng.randbytes(4096)]
    del edited[20000:20100]
    new = b"".join(edited)
    with open(old_path, "wb") as f:
        f.write(old)
    with open(new_path, "wb") as f:
        f.write(new)

if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
