#!/usr/bin/env python3
"""Reference of the percent-encoder and the Base64 decoder, written apart
from the C++ code (nothing shared with it). Standard library only.

It prints the golden vectors that kxLib/tests/kxCodec_test.cpp keeps:

    python3 tests/reference/codec_ref.py

- the percent-encoding of all 256 byte values in order, as one string;
- the Base64 decoding of the texts whose handling is our own (characters
  outside the alphabet, "=" in odd places, short last groups, a NUL inside).

Both follow the rules as stated, one character at a time, without tables.
"""

ESCAPED = '"<>%\\^[]`+$,@:;/!#?=&'
ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def url_encode(data):
    out = []
    for b in data:
        signed = b - 256 if b >= 128 else b
        if chr(b) in ESCAPED or signed < 33 or signed >= 123:
            out.append("%" + "%02X" % b)
        else:
            out.append(chr(b))
    return "".join(out)


def value(ch):
    """Index in the alphabet; 255 for any other character, "=" included."""
    i = ALPHABET.find(chr(ch))
    return 255 if i < 0 else i


def base64_decode(text):
    """The group rule; the text ends at its end or at a NUL. A last group of
    2 or 3 characters gives what its characters carry (1 or 2 bytes)."""
    if b"\0" in text:
        text = text[: text.index(b"\0")]
    out = bytearray()
    pos = 0
    while pos < len(text):
        group = text[pos : pos + 4]
        if len(group) < 2:
            break
        a, b = value(group[0]), value(group[1])
        out.append(((a * 4) & 0xFC) | ((b // 16) & 0x03))
        if len(group) < 3 or group[2] == ord("="):
            break
        c = value(group[2])
        out.append(((b * 16) & 0xF0) | ((c // 4) & 0x0F))
        if len(group) < 4 or group[3] == ord("="):
            break
        d = value(group[3])
        out.append(((c * 64) | (d & 0x3F)) & 0xFF)
        pos += 4
    return bytes(out)


QUIRKS = [
    b"YWJj",
    b"YQ==",
    b"YWI=",
    b"",
    b"YWJjZA",  # last group of 2
    b"YWJjZGU",  # last group of 3
    b"YWJjZ",  # last group of 1
    b"YQ==YWJj",  # "=" ends it: nothing after the first group
    b"YWJj\r\nZGVm",  # a line break enters as 255
    b"Zm9v YmFy",  # so does a blank
    b"=QWE",  # "=" as a first character is just 255
    b"Y=Jj",  # and as a second
    b"YW=j",  # as a third it ends the decoding
    b"-_-_",  # the URL-safe alphabet is not this one
    b"YW\0Jj",  # a NUL ends the text
    b"\xff\x80YQ",  # bytes from 128 up
]


def c_text(b):
    return "".join(c if 32 <= ord(c) < 127 and c not in '"\\' else "\\%03o" % ord(c) for c in b.decode("latin-1"))


def main():
    # Self-checks against the standard library on well-formed input.
    import base64

    for s in (b"", b"f", b"fo", b"foo", b"foob", b"fooba", b"foobar", bytes(range(256))):
        assert base64_decode(base64.b64encode(s)) == s
    assert url_encode(b"a b&c") == "a%20b%26c"

    print("// kUrlAllBytes: the encoding of bytes 0..255 in order")
    s = url_encode(bytes(range(256)))
    for i in range(0, len(s), 72):
        print('    "%s"' % s[i : i + 72].replace("\\", "\\\\").replace('"', '\\"'))
    print("// kBase64Quirks: text (length in bytes), decoded bytes in hex")
    for q in QUIRKS:
        print('    {"%s", %d, "%s"},' % (c_text(q), len(q), base64_decode(q).hex()))


if __name__ == "__main__":
    main()
