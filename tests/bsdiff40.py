"""The BSDIFF40 format's pieces, for tests that make their patches by hand: the 8-byte
sign-magnitude integer, control triples, and the layout of header and streams."""

MAX = 2**63 - 1
MAGIC = b"BSDIFF40"


def integer(value):
    """The format's 8-byte sign-magnitude integer."""
    magnitude = abs(value)
    assert magnitude <= MAX
    raw = bytearray(magnitude.to_bytes(8, "little"))
    if value < 0:
        raw[7] |= 0x80
    return bytes(raw)


def control(triples):
    """Control triples (diff length, extra length, seek), uncompressed."""
    return b"".join(integer(x) + integer(y) + integer(z) for x, y, z in triples)


def lay_out(new_size, control_z, diff_z, extra_z):
    """A patch of three compressed streams that rebuilds `new_size` bytes."""
    return MAGIC + integer(len(control_z)) + integer(len(diff_z)) + integer(new_size) + control_z + diff_z + extra_z
