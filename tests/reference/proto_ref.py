#!/usr/bin/env python3
"""Reference of the service protocol's bytes, written apart from the C++ code.

It holds the two block functions, the stream cipher by its byte rule only
(no block path), the checksum, and the layouts of the hello record, the
command frame, the VPN frame and the string field. Run it to print the
golden vectors that proto/tests/*_test.cpp keep in their tables:

    python3 tests/reference/proto_ref.py

The cipher's constant and the register's starting value are read from
kxLib/kxConstants.h, so a change there shows up here too. Standard library
only.
"""

import os
import re
import struct
import sys

M32 = 0xFFFFFFFF
HERE = os.path.dirname(os.path.abspath(__file__))
CONSTANTS = os.path.join(HERE, "..", "..", "kxLib", "kxConstants.h")


def read_constants():
    text = open(CONSTANTS).read()
    c = int(re.search(r"kProCipherConstant\s*=\s*(0x[0-9A-Fa-f]+)u", text).group(1), 16)
    mul, add = re.search(r"return static_cast<uint8_t>\(i \* (0x[0-9A-Fa-f]+) \+ (0x[0-9A-Fa-f]+)\)",
                         text).groups()
    start = bytes(((i * int(mul, 16) + int(add, 16)) & 0xFF) for i in range(8))
    return c, start


C, REGISTER_START = read_constants()
DEFAULT_KEY = b"778899&&**(~)_)~"


def block(fn, y, z, k):
    """One block function step on the register (y, z) under k0..k3."""
    k0, k1, k2, k3 = k
    s = (C << 5) & M32
    if fn == "default":
        zl, yr, sl, sa, zl2 = 4, 5, 15, 0, 7
    else:
        zl, yr, sl, sa, zl2 = 7, 6, 14, 28, 6
    y1 = ((k0 ^ z) + (((z << zl) & M32) + s) + k1) & M32
    z1 = ((k2 ^ y1) + ((y1 >> yr) + s) + k3 + z) & M32
    s1 = ((((s + z1 + y1) & M32) << sl) + sa) & M32
    ny = (y + (k0 ^ z1) + (((z1 << zl2) & M32) + s1) + k1) & M32
    nz = ((k2 ^ y1) + y1 + s1 + k3) & M32
    return ny, nz


class Cipher:
    """The stream by the byte rule, one byte at a time."""

    def __init__(self, key, fn):
        area = key[:32].ljust(32, b"\0")
        self.k = struct.unpack("<4I", area[:16])
        self.reg = bytearray(REGISTER_START)
        self.pos = 8
        self.fn = fn

    def _step(self, b, encrypt):
        if self.pos == 8:
            y, z = struct.unpack("<2I", bytes(self.reg))
            self.reg = bytearray(struct.pack("<2I", *block(self.fn, y, z, self.k)))
            self.pos = 0
        out = b ^ self.reg[self.pos]
        self.reg[self.pos] = out if encrypt else b
        self.pos += 1
        return out

    def encrypt(self, data):
        return bytes(self._step(b, True) for b in data)

    def decrypt(self, data):
        return bytes(self._step(b, False) for b in data)


def checksum(data, seed=0):
    s = seed
    words = len(data) // 4
    for i in range(words):
        (w,) = struct.unpack_from("<I", data, 4 * i)
        s ^= (w * 2) & M32
    for b in data[4 * words:]:
        s = (s + b) & M32
    return s


def short_str(b):
    return struct.pack("<H", len(b)) + b


def string_field(b):
    if len(b) < 0xFFFF:
        return struct.pack("<H", len(b)) + b
    return struct.pack("<HI", 0xFFFF, len(b)) + b


def hello_plain(rand8, ctype, key, t, user, lang2, mid, channel, version, ips, pad):
    body = bytearray(rand8) + b"\0\0" + bytes([0xEE, ctype & 0xFF])
    body += short_str(key) + struct.pack("<II", t, user) + lang2
    for text in (mid, channel, version, ips):
        body += short_str(text)
    body += pad
    total = len(body) + 4
    body[8:10] = struct.pack("<H", total)
    return bytes(body) + struct.pack("<I", checksum(bytes(body)))


def cmd_frame(cmd, t, payload):
    total = len(payload) + 13
    frame = bytearray(struct.pack("<BiII", cmd, total, 0, t)) + payload
    frame[5:9] = struct.pack("<I", checksum(bytes(frame)))
    return bytes(frame)


def vpn_frame(ftype, payload):
    return struct.pack("<IB", len(payload) + 5, ftype) + payload


def hexs(b):
    return "".join("%02x" % x for x in b)


def main():
    out = sys.stdout
    out.write("// constant C = 0x%08X, register start %s\n\n" % (C, hexs(REGISTER_START)))

    out.write("// block functions: {fn, y, z, k0, k1, k2, k3, new y, new z}\n")
    rows = [(0, 0, (0, 0, 0, 0)), (0x01234567, 0x89ABCDEF, (0x33373738, 0x26263939, 0x7E28292A, 0x7E295F29)),
            (M32, M32, (M32, M32, M32, M32)), (0xDEADBEEF, 0x00C0FFEE, (1, 2, 3, 4))]
    for fn in ("default", "session"):
        for y, z, k in rows:
            ny, nz = block(fn, y, z, k)
            out.write("{%s, 0x%08Xu, 0x%08Xu, 0x%08Xu, 0x%08Xu, 0x%08Xu, 0x%08Xu, 0x%08Xu, 0x%08Xu},\n" %
                      ("PRO_BlockDefault" if fn == "default" else "PRO_BlockSession", y, z, *k, ny, nz))

    out.write("\n// streams: {key, fn, length, ciphertext of bytes (i * 37 + 5) & 255}\n")
    plain = bytes(((i * 37 + 5) & 0xFF) for i in range(40))
    for key, fn in ((DEFAULT_KEY, "default"), (b"Kq7!zP0@xY3#mN5$", "session"),
                    (b"0123456789abcdefghijklmnopqrstuvwxyzABCD", "default"), (b"short", "session"),
                    (b"", "default")):
        ct = Cipher(key, fn).encrypt(plain)
        assert Cipher(key, fn).decrypt(ct) == plain
        out.write('{"%s", %s, %d, "%s"},\n' % (key.decode(), "PRO_BlockDefault" if fn == "default"
                                                else "PRO_BlockSession", len(plain), hexs(ct)))

    out.write("\n// checksums: {hex bytes, seed, sum}\n")
    for data, seed in ((bytes([1, 0, 0, 0, 7]), 0), (b"", 5), (b"abc", 0), (b"abcdefgh", 0xDEADBEEF),
                       (bytes(range(1, 12)), 0x12345678), (b"\xff" * 9, 0)):
        out.write('{"%s", 0x%08Xu, 0x%08Xu},\n' % (hexs(data), seed, checksum(data, seed)))

    out.write("\n// string fields\n")
    for n in (0, 3, 65534, 65535, 70000):
        out.write("%d: %s\n" % (n, hexs(string_field(b"a" * n)[:6 if n >= 0xFFFF else 2])))

    # A peer's stream: hello, one command frame and one VPN frame.
    key = bytes([0x41, 0xC8, 0x7F, 0x80, 0x01, 0x9A, 0x5A, 0x33, 0xB0, 0x22, 0x10, 0xC8, 0x63,
                 0x77, 0x05, 0x99])
    assert 0 not in key
    hello = hello_plain(bytes(range(1, 9)), 1, key, 0x5F5E1234, 4242, b"zh", b"mid-0123", b"web",
                        b"3.1.4", b"192.168.1.5", b"\x11" * 5)
    tx = Cipher(DEFAULT_KEY, "default")
    wire = tx.encrypt(hello)
    tx = Cipher(key, "session")
    frame = cmd_frame(9, 0x01020304, b"ping")
    vpn = vpn_frame(2, bytes(range(20)))
    wire2 = tx.encrypt(frame) + tx.encrypt(vpn)
    out.write("\n// peer stream: key %s, hello total %d, frame %d, vpn %d\n" %
              (hexs(key), len(hello), len(frame), len(vpn)))
    out.write('hello plain "%s"\n' % hexs(hello))
    out.write('wire "%s"\n' % hexs(wire + wire2))

    # Hello sizes: every text empty, and the own 16-byte key.
    empty = hello_plain(b"\1" * 8, 1, b"", 0, 0, b"\0\0", b"", b"", b"", b"", b"")
    own = hello_plain(b"\1" * 8, 1, b"k" * 16, 0, 0, b"\0\0", b"", b"", b"", b"", b"")
    out.write("\n// hello sizes without padding: empty texts %d, own key %d\n" % (len(empty), len(own)))


if __name__ == "__main__":
    main()
