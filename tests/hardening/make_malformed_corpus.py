#!/usr/bin/env python3
"""Writes tests/corpus/malformed/*.patch: patches that every reader must refuse, one fault
each. The tests replay the files as checked in; rerun this only to add a case.

Usage: make_malformed_corpus.py [FOLDER]
"""

import bz2
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from bsdiff40 import MAX, control, integer  # noqa: E402


def patch(triples=((4, 2, 2), (2, 0, 0)), diff=bytes([1, 1, 1, 1, 0, 0]), extra=b"\x07\x07",
          new_size=8, control_plain=None, control_length=None, diff_length=None,
          magic=b"BSDIFF40", streams=None):
    """A patch for an 8-byte old file; any part can be replaced by a faulty one."""
    control_z = bz2.compress(control(triples) if control_plain is None else control_plain, 9)
    diff_z = bz2.compress(diff, 9)
    extra_z = bz2.compress(extra, 9)
    if streams is not None:
        control_z, diff_z, extra_z = streams(control_z, diff_z, extra_z)
    header = (magic + integer(len(control_z) if control_length is None else control_length)
              + integer(len(diff_z) if diff_length is None else diff_length) + integer(new_size))
    return header + control_z + diff_z + extra_z


def flip(data, at):
    data = bytearray(data)
    data[at] ^= 0xFF
    return bytes(data)


GOOD = patch()

CASES = {
    # The header.
    "empty": b"",
    "short_header": GOOD[:20],
    "header_only": GOOD[:32],
    "bad_magic": patch(magic=b"BSDIFF41"),
    "other_format_magic": b"BSDIFN40" + GOOD[8:],
    "negative_control_length": patch(control_length=-1),
    "negative_diff_length": patch(diff_length=-40),
    "negative_new_size": patch(new_size=-8),
    "control_length_past_end": patch(control_length=1 << 20),
    "diff_length_past_end": patch(diff_length=MAX),
    "stream_lengths_sum_past_end": patch(control_length=len(GOOD) - 40, diff_length=len(GOOD) - 40),
    # Control triples.
    "negative_add_length": patch(triples=[(-1000, 2, 0), (8, 0, 0)]),
    "negative_copy_length": patch(triples=[(4, -2, 2), (2, 4, 0)]),
    "most_negative_lengths": patch(triples=[(-MAX, -MAX, -MAX)]),
    "add_past_new_size": patch(triples=[(9, 0, 0)], diff=bytes(9)),
    "copy_past_new_size": patch(triples=[(4, 5, 0)], extra=bytes(5)),
    "lengths_sum_past_new_size": patch(triples=[(4, MAX, 0)]),
    "seek_overflows": patch(triples=[(0, 1, MAX), (0, 1, MAX), (6, 0, 0)], diff=bytes(6), extra=b"\x07\x07"),
    "seek_underflows": patch(triples=[(0, 1, -MAX), (0, 1, -MAX), (6, 0, 0)], diff=bytes(6), extra=b"\x07\x07"),
    "add_run_overflows_old_cursor": patch(triples=[(0, 2, MAX - 3), (6, 0, 0)], diff=bytes(6)),
    "control_ends_early": patch(triples=[(4, 2, 2)]),
    "control_empty": patch(triples=[]),
    "control_triple_cut": patch(control_plain=control([(4, 2, 2)]) + integer(2)[:5]),
    # Streams.
    "diff_stream_short": patch(diff=bytes(3)),
    "extra_stream_short": patch(extra=b"\x07"),
    "extra_stream_missing": patch(streams=lambda c, d, e: (c, d, b"")),
    "control_stream_cut": patch(streams=lambda c, d, e: (c[:len(c) // 2], d, e)),
    # Cut inside the block. (A stream cut only in its end-of-stream trailer still delivers
    # every byte, each block already checked against its own CRC: readers accept that.)
    "diff_stream_cut": patch(streams=lambda c, d, e: (c, d[:len(d) // 2], e)),
    "extra_stream_cut": patch(streams=lambda c, d, e: (c, d, e[:len(e) // 2])),
    "corrupt_control_stream": patch(streams=lambda c, d, e: (flip(c, 20), d, e)),
    "corrupt_diff_stream": patch(streams=lambda c, d, e: (c, flip(d, len(d) // 2), e)),
    "corrupt_extra_crc": patch(streams=lambda c, d, e: (c, d, flip(e, len(e) - 2))),
    "streams_not_bzip2": GOOD[:32] + bytes((i * 7) & 0xFF for i in range(len(GOOD) - 32)),
    "file_cut_after_header_fields": GOOD[:len(GOOD) - 30],
    # Sizes that nothing backs.
    "huge_new_size_no_data": patch(new_size=1 << 62, triples=[(1 << 61, 0, 0)], diff=bytes(16)),
    "huge_new_size_no_control": patch(new_size=MAX, triples=[]),
    "huge_copy_no_extra": patch(new_size=1 << 40, triples=[(0, 1 << 40, 0)], extra=bytes(100)),
}


def main():
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[1] / "corpus" / "malformed"
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in CASES.items():
        (folder / f"{name}.patch").write_bytes(data)
    print(f"wrote {len(CASES)} patches to {folder}")


if __name__ == "__main__":
    main()
