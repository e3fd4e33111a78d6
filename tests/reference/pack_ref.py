#!/usr/bin/env python3
"""Reference of the packed-file format, written apart from the C++ code
(nothing shared with it). Standard library only, with the TEA transforms of
tea_crc.py and the LZ4 blocks of lz4_block.py beside it.

It prints the golden packs that kxLib/tests/kxPack_test.cpp keeps:

    python3 tests/reference/pack_ref.py

Layout, outermost first: the first min(length, 16384) bytes are the TEA
buffer inverse (8 rounds) under the key's first 16 bytes; then u32 record
size | LZ4 block | u32 CRC-32 of both; the record is u32 random | u32 tag |
u32 content length | content (little-endian words).

The content is made so that no 4-byte run repeats, so an LZ4 compressor
finds no match and the block is one run of literals. KEY and TAG must equal the build's default key text and
kPackedFileTag in kxLib/kxConstants.h.
"""

import hashlib
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lz4_block  # noqa: E402
from tea_crc import decrypt_buffer, encrypt_buffer  # noqa: E402

KEY = b"qv@8570nmzwtf{}z,,"[:16]
TAG = 0x54519617
HEAD = 16384
RANDOM = 0x01020304


def content(n):
    """x = x * 1103515245 + 12345 (mod 2^32) from x = 1; each byte (x >> 16) & 0xFF."""
    out = bytearray()
    x = 1
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out.append((x >> 16) & 0xFF)
    return bytes(out)


def no_repeated_run(data):
    seen = set()
    for i in range(len(data) - 3):
        run = data[i : i + 4]
        if run in seen:
            return False
        seen.add(run)
    return True


def pack(data, random=RANDOM):
    record = struct.pack("<III", random, TAG, len(data)) + data
    assert no_repeated_run(record), "a 4-byte run repeats: LZ4 could find a match"
    body = struct.pack("<I", len(record)) + lz4_block.literal_block(record)
    buf = body + struct.pack("<I", zlib.crc32(body))
    head = min(len(buf), HEAD)
    return decrypt_buffer(buf[:head], KEY, 1) + buf[head:]


def unpack(packed):
    head = min(len(packed), HEAD)
    buf = encrypt_buffer(packed[:head], KEY, 1) + packed[head:]
    body, crc = buf[:-4], struct.unpack("<I", buf[-4:])[0]
    assert zlib.crc32(body) == crc
    size = struct.unpack("<I", body[:4])[0]
    record = lz4_block.decode(body[4:])
    assert len(record) == size
    _, tag, n = struct.unpack("<III", record[:12])
    assert tag == TAG and n == len(record) - 12
    return record[12:]


def main():
    for n in (0, 1, 40, 100, 20000):
        assert unpack(pack(content(n))) == content(n)
    assert len(pack(b"")) == 21 and len(pack(content(40))) == 62

    print("// kPack0: the pack of no bytes, random 0x%08X" % RANDOM)
    print('    "%s"' % pack(b"").hex())
    print("// kPack40: the pack of the first 40 content bytes")
    h = pack(content(40)).hex()
    for i in range(0, len(h), 64):
        print('    "%s"' % h[i : i + 64])
    p = pack(content(20000))
    print("// kPack20000: its length and SHA-256")
    print("    %d, \"%s\"" % (len(p), hashlib.sha256(p).hexdigest()))


if __name__ == "__main__":
    main()
