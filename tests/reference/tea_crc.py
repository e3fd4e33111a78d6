#!/usr/bin/env python3
"""Independent reference of the TEA buffer transforms and CRC-32, and of the
files enciphered with them: stored user configuration and channel.data.

Written apart from the C++ code (nothing shared with it),
it prints the golden vectors that kxLib/tests/kxTea_test.cpp,
kxLib/tests/kxCrc32_test.cpp, service/tests/user_config_test.cpp and
service/tests/client_info_test.cpp hold in their tables.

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


# ---- stored user configuration, channel file and area probe ----------------
# Written from the description of those formats alone; the C++ holds the same
# texts in service/ClientConstants.h.

STORED_FILE_KEY = b"&~*!+817pkxk90461803pp"
STORED_NAME_KEY = b"&~*!+817490461803pp"
CHANNEL_KEY = "spindle.rope.k5.47.8".encode("utf-16-le")
CHANNEL_MARKER = b"velmio.chan"


def stored_file_name(kind):
    """Kind padded with ")" to a multiple of 8, deciphered, upper-case hex."""
    b = kind.encode()
    if len(b) % 8:
        b += b")" * (8 - len(b) % 8)
    return decrypt_buffer(b, STORED_NAME_KEY, 0).hex().upper()


def stored_file(value, fillers):
    """"%04X%04X%s%04X%04X" of four filler numbers and the value, enciphered."""
    a, b, c, d = fillers
    text = ("%04X%04X" % (a, b)).encode() + value + ("%04X%04X" % (c, d)).encode()
    return encrypt_buffer(text, STORED_FILE_KEY, 0)


def stored_value(data):
    plain = decrypt_buffer(data, STORED_FILE_KEY, 0)
    return plain[8:len(plain) - 8] if len(plain) > 16 else b""


def short_string(b):
    return struct.pack("<H", len(b)) + b


def channel_file(marker, name, value):
    """Three byte-buffer strings, enciphered so that two decipherings read them."""
    plain = short_string(marker) + short_string(name) + short_string(value)
    return encrypt_buffer(encrypt_buffer(plain, CHANNEL_KEY, 0), CHANNEL_KEY, 0)


def area_query(host):
    """ID 0x11BF, flags 0x0100, one question: the A record of host, class IN."""
    q = struct.pack(">HHHHHH", 0x11BF, 0x0100, 1, 0, 0, 0)
    for label in host.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\x00" + struct.pack(">HH", 1, 1)


def user_config_vectors():
    assert stored_value(stored_file(b"cn", (1, 2, 3, 4))) == b"cn"
    print("// kStoredNameVectors: kind, file name")
    for kind in ("area", "langs", "all_nodes", "nodelist", "all_nodes_backup", "a"):
        print('    {"%s", "%s"},' % (kind, stored_file_name(kind)))
    print("// kStoredFileVectors: value, the four fillers, stored file")
    for value, fillers in ((b"cn", (0x1234, 0x0ABC, 0x7FFF, 0x0000)),
                           (b"", (0, 1, 2, 3)),
                           (b"[{\"id\":7,\"ip\":\"10.0.0.1\"}]", (0x7FFF, 0x7FFF, 0x0001, 0x4E20))):
        print('    {"%s", {0x%04X, 0x%04X, 0x%04X, 0x%04X},\n     "%s"},' % (
            value.decode().replace('"', '\\"'), *fillers, hexs(stored_file(value, fillers))))
    print("// kChannelVectors: channel.data, the channel it gives")
    for marker, name, value in ((CHANNEL_MARKER, b"channel", b"store-a1"),
                                (CHANNEL_MARKER, b"channel", b""),
                                (b"velmio.chaN", b"channel", b"store-a1"),
                                (CHANNEL_MARKER, b"channe1", b"store-a1")):
        ok = marker == CHANNEL_MARKER and name == b"channel" and value
        print('    {"%s",\n     "%s"},' % (hexs(channel_file(marker, name, value)),
                                         value.decode() if ok else "default"))
    print("// kAreaQueryHex")
    print('    "%s"' % area_query("example.com").hex().upper())


if __name__ == "__main__":
    main()
    user_config_vectors()
