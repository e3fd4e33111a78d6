#!/usr/bin/env python3
"""Independent reference of the TEA buffer transforms and CRC-32.

Written apart from the C++ code (nothing shared with it),
it prints the golden vectors that kxLib/tests/kxTea_test.cpp and
kxLib/tests/kxCrc32_test.cpp hold in their tables.

Regenerate with:  python3 tests/reference/tea_crc.py
and paste each printed block over the table of the same name.

The two constants below must equal kTeaDelta8 and kTeaTail in
kxLib/kxConstants.h.
"""
import binascii
import struct

MASK = 0xFFFFFFFF
DELTA32 = 0x9E3779B9
DELTA8 = 0x7F4A7C15
TAIL = 0xA5


def rounds_for(eight):
    return (8, DELTA8) if eight else (32, DELTA32)


def key_words(key):
    return list(struct.unpack("<4I", key[:16]))


def block_forward(y, z, k, eight):
    rounds, delta = rounds_for(eight)
    s = 0
    for _ in range(rounds):
        s = (s + delta) & MASK
        y = (y + (((z << 4) & MASK) + (k[0] ^ z) + k[1] + ((z >> 5) ^ s))) & MASK
        z = (z + (((y << 4) & MASK) + (k[2] ^ y) + k[3] + ((y >> 5) ^ s))) & MASK
    return y, z


def block_inverse(y, z, k, eight):
    rounds, delta = rounds_for(eight)
    s = (rounds * delta) & MASK
    for _ in range(rounds):
        z = (z - (((y << 4) & MASK) + (k[2] ^ y) + k[3] + ((y >> 5) ^ s))) & MASK
        y = (y - (((z << 4) & MASK) + (k[0] ^ z) + k[1] + ((z >> 5) ^ s))) & MASK
        s = (s - delta) & MASK
    return y, z


def encrypt_block(block, key, eight):
    y, z = struct.unpack("<2I", block)
    return struct.pack("<2I", *block_forward(y, z, key_words(key), eight))


def decrypt_block(block, key, eight):
    y, z = struct.unpack("<2I", block)
    return struct.pack("<2I", *block_inverse(y, z, key_words(key), eight))


def encrypt_buffer(data, key, eight):
    """Forward transform: each whole block keyed with the previous output block."""
    out = bytearray(data)
    k = key_words(key)
    chain = bytes(key[:8])
    n_blocks = len(out) // 8
    for i in range(n_blocks):
        kk = list(struct.unpack("<2I", chain)) + k[2:]
        y, z = struct.unpack_from("<2I", out, 8 * i)
        struct.pack_into("<2I", out, 8 * i, *block_forward(y, z, kk, eight))
        chain = bytes(out[8 * i:8 * i + 8])
    for j in range(len(out) % 8):
        out[8 * n_blocks + j] ^= TAIL ^ chain[j]
    return bytes(out)


def decrypt_buffer(data, key, eight):
    """Inverse transform: tail first, then the blocks from the last to the first."""
    src = bytes(data)
    out = bytearray(data)
    k = key_words(key)
    n_blocks = len(src) // 8
    chain = src[8 * (n_blocks - 1):8 * n_blocks] if n_blocks else bytes(key[:8])
    for j in range(len(src) % 8):
        out[8 * n_blocks + j] ^= TAIL ^ chain[j]
    for i in range(n_blocks):
        prev = src[8 * (i - 1):8 * i] if i else bytes(key[:8])
        kk = list(struct.unpack("<2I", prev)) + k[2:]
        y, z = struct.unpack_from("<2I", src, 8 * i)
        struct.pack_into("<2I", out, 8 * i, *block_inverse(y, z, kk, eight))
    return bytes(out)


def crc32(data, poly=0xEDB88320):
    crc = 0xFFFFFFFF
    for byte in data:
        for bit in range(8):
            if (crc ^ (byte >> bit)) & 1:
                crc = (crc >> 1) ^ poly
            else:
                crc >>= 1
    return crc ^ 0xFFFFFFFF


def pattern(n):
    return bytes((i * 37 + 11) & 0xFF for i in range(n))


KEYS = [
    ("ascii", b"K3y-0f-sixteen-B"),
    # a longer key text: only its first 16 bytes count
    ("long", b"0123456789ABCDEFGHIJ"),
    # a UTF-16LE key text: its first 8 characters
    ("wide", "Wide-key-text".encode("utf-16-le")),
]


def hexs(b):
    return "".join("%02x" % c for c in b)


def main():
    # Self-checks: the two transforms undo each other, and the CRC agrees with
    # the standard library's on the usual polynomial.
    for _, key in KEYS:
        for n in range(0, 40):
            for eight in (0, 1):
                d = pattern(n)
                assert decrypt_buffer(encrypt_buffer(d, key, eight), key, eight) == d
                assert encrypt_buffer(decrypt_buffer(d, key, eight), key, eight) == d
    for n in (0, 1, 3, 100, 1000):
        assert crc32(pattern(n)) == binascii.crc32(pattern(n))

    print("// kTeaBlockVectors: key, rounds flag, plain block, enciphered, deciphered")
    for name, key in KEYS[:1] + KEYS[2:]:
        for eight in (0, 1):
            for block in (bytes(8), pattern(8)):
                print('    {"%s", %d, "%s", "%s", "%s"},' % (
                    name, eight, hexs(block), hexs(encrypt_block(block, key, eight)),
                    hexs(decrypt_block(block, key, eight))))

    print("// kTeaBufferVectors: key, rounds flag, length, TeaEncryptBuffer, TeaDecryptBuffer")
    for name, key in KEYS:
        for eight in (0, 1):
            for n in (1, 7, 8, 9, 16, 17, 33):
                d = pattern(n)
                print('    {"%s", %d, %d,\n     "%s",\n     "%s"},' % (
                    name, eight, n, hexs(encrypt_buffer(d, key, eight)),
                    hexs(decrypt_buffer(d, key, eight))))

    print("// kTeaLongVectors: key, rounds flag, length, CRC-32 of TeaEncryptBuffer, of TeaDecryptBuffer")
    for name, key in KEYS[:1]:
        for eight in (0, 1):
            for n in (64, 203, 4099):
                d = pattern(n)
                print('    {"%s", %d, %d, 0x%08Xu, 0x%08Xu},' % (
                    name, eight, n, crc32(encrypt_buffer(d, key, eight)),
                    crc32(decrypt_buffer(d, key, eight))))

    print("// kCrcVectors: text or pattern length, polynomial, CRC")
    for text in (b"", b"a", b"abc", b"123456789", b"The quick brown fox jumps over the lazy dog"):
        print('    {"%s", -1, 0xEDB88320u, 0x%08Xu},' % (text.decode(), crc32(text)))
    for n in (7, 8, 9, 1500, 4099):
        print('    {"", %d, 0xEDB88320u, 0x%08Xu},' % (n, crc32(pattern(n))))
    for poly in (0x82F63B78, 0xEB31D82E):
        print('    {"123456789", -1, 0x%08Xu, 0x%08Xu},' % (poly, crc32(b"123456789", poly)))
        print('    {"", 1500, 0x%08Xu, 0x%08Xu},' % (poly, crc32(pattern(1500), poly)))


if __name__ == "__main__":
    main()
