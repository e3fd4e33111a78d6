#!/usr/bin/env python3
"""Independent reference of the page's resource pack.

Written apart from the C++ code (nothing shared with it but the TEA of
tea_crc.py and the LZ4 blocks of lz4_block.py). A pack file is
TeaEncryptBuffer's inverse (8 rounds, the packed-file key) over a compressed
buffer without CRC (u32 size, LZ4 block) of the plain pack:
  u32 signature | u32 A | u32 0 | entries up to A + 8 | file data
  entry: u16 name length (or 0xFFFF, u32 length), name, u32 offset, u32 length

Usage:
  python3 tests/reference/respack_ref.py            print the golden packs
  python3 tests/reference/respack_ref.py read FILE  list a pack's files

The printed blocks are pasted over the tables of the same name in
app/tests/WkeResPack_test.cpp. The constants below must equal kPackedFileKey
and kResPackSignature in kxLib/kxConstants.h.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lz4_block  # noqa: E402
from tea_crc import decrypt_buffer, encrypt_buffer  # noqa: E402

KEY = b"qv@8570nmzwtf{}z,,"
SIGNATURE = 0x31505256


def name_bytes(name):
    b = name.encode("utf-8")
    if len(b) < 0xFFFF:
        return struct.pack("<H", len(b)) + b
    return struct.pack("<HI", 0xFFFF, len(b)) + b


def plain_pack(files):
    """files: list of (name, bytes) in index order; data laid out in that order."""
    index = b""
    data = b""
    for name, content in files:
        index += name_bytes(name) + struct.pack("<II", len(data), len(content))
        data += content
    return struct.pack("<III", SIGNATURE, 4 + len(index), 0) + index + data


def lz4_decode(block, size):
    out = lz4_block.decode(block)
    assert len(out) == size, "size word disagrees with the block"
    return out


def seal(plain):
    return decrypt_buffer(struct.pack("<I", len(plain)) + lz4_block.literal_block(plain), KEY, 1)


def unseal(packed):
    buf = encrypt_buffer(packed, KEY, 1)
    (size,) = struct.unpack_from("<I", buf)
    return lz4_decode(buf[4:], size)


def read_pack(packed):
    plain = unseal(packed)
    sig, a, _ = struct.unpack_from("<III", plain)
    assert sig == SIGNATURE and a + 8 <= len(plain)
    pos, start, index = 12, a + 8, {}
    while pos < start:
        (n,) = struct.unpack_from("<H", plain, pos)
        pos += 2
        if n == 0xFFFF:
            (n,) = struct.unpack_from("<I", plain, pos)
            pos += 4
        name = plain[pos:pos + n].decode("utf-8", "replace")
        pos += n
        off, ln = struct.unpack_from("<II", plain, pos)
        pos += 8
        assert off + ln <= len(plain) - start
        index[name] = plain[start + off:start + off + ln]
    assert pos == start
    return index


GOLDEN = [
    ("empty", []),
    ("site", [
        ("index.html", b"<!doctype html><title>t</title><p>hello</p>"),
        ("img\\dot.svg", b"<svg xmlns='http://www.w3.org/2000/svg'/>"),
        ("\\js\\app.js", b"var x=1;"),
        ("empty.txt", b""),
        ("index.html", b"<p>second</p>"),
    ]),
    # What the builder makes of a folder: files in name order, "\\" between levels.
    ("folder", [
        ("a.css", b"p{color:red}"),
        ("img\\b.png", bytes(range(0, 256, 17))),
        ("index.html", b"<p>folder</p>"),
    ]),
]


def hexs(b):
    return "".join("%02x" % c for c in b)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "read":
        with open(sys.argv[2], "rb") as f:
            for name, content in sorted(read_pack(f.read()).items()):
                print("%8d %s" % (len(content), name))
        return
    # Self-checks: what is sealed reads back, also through a block with matches.
    for name, files in GOLDEN:
        got = read_pack(seal(plain_pack(files)))
        assert got == dict(files)
    assert lz4_decode(bytes([0x1A, 0x61, 0x01, 0x00, 0x50]) + b"bcdef", 20) == b"a" * 15 + b"bcdef"

    print("// kGoldenPacks: name, plain pack, pack file")
    for name, files in GOLDEN:
        plain = plain_pack(files)
        print('    {"%s",\n     "%s",\n     "%s"},' % (name, hexs(plain), hexs(seal(plain))))


if __name__ == "__main__":
    main()
