#!/usr/bin/env python3
"""Reference of an update item, written apart from the C++ code.

Builds the content of a page-pack item (five byte-buffer strings and the
payload), enciphers it with the four passes reversed (B with 32 rounds, A
with 8, B with 32, A with 8) using the TEA buffer transform of tea_crc.py,
and prints the item's bytes in hex and its SHA-256, the name the item is
stored under. app/tests/update_test.cpp keeps the printed vector:

    python3 tests/reference/update_ref.py

The keys and the marker are the defaults of the top CMakeLists.txt.
Standard library only.
"""

import hashlib
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tea_crc import encrypt_buffer, decrypt_buffer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CMAKE = open(os.path.join(HERE, "..", "..", "CMakeLists.txt")).read()


def setting(name):
    return re.search(r'set\(%s "([^"]*)"' % name, CMAKE).group(1).encode()


KEY_A = setting("VELMIO_UPDATE_KEY_A")
KEY_B = setting("VELMIO_UPDATE_KEY_B")
MARKER = setting("VELMIO_UPDATE_MARKER")


def string(b):
    if len(b) < 0xFFFF:
        return struct.pack("<H", len(b)) + b
    return struct.pack("<HI", 0xFFFF, len(b)) + b


def content(kind, version, payload, extra=b""):
    return (string(b"note") + string(MARKER) + string(kind) + string(version) +
            string(str(len(payload)).encode()) + payload + extra)


def encipher(data):
    for key, eight in ((KEY_B, 0), (KEY_A, 1), (KEY_B, 0), (KEY_A, 1)):
        data = encrypt_buffer(data, key, eight)
    return data


def decipher(data):
    for key, eight in ((KEY_A, 1), (KEY_B, 0), (KEY_A, 1), (KEY_B, 0)):
        data = decrypt_buffer(data, key, eight)
    return data


def main():
    plain = content(b"html", b"23.07.30.01", b"<html>pack</html>", b"tail")
    item = encipher(plain)
    assert decipher(item) == plain
    print("// html item, version 23.07.30.01, payload <html>pack</html>, 4 extra bytes")
    print('"%s"' % item.hex())
    print('// name "%s"' % hashlib.sha256(item).hexdigest())


if __name__ == "__main__":
    main()
