"""LZ4 blocks for the reference scripts, standard library only and written
apart from the C++ code: a decoder of any block, and an encoder that holds
its input as one run of literals (what LZ4's compressor gives for input in
which no 4-byte run repeats)."""


def literal_block(data):
    """An LZ4 block holding the data as one literal run."""
    n = len(data)
    if n < 15:
        return bytes([n << 4]) + data
    out = bytearray([0xF0])
    rest = n - 15
    while rest >= 255:
        out.append(255)
        rest -= 255
    out.append(rest)
    return bytes(out) + data


def decode(block):
    """The bytes of an LZ4 block (literals and matches)."""
    out = bytearray()
    i = 0
    while i < len(block):
        token = block[i]
        i += 1
        lit = token >> 4
        if lit == 15:
            while True:
                b = block[i]
                i += 1
                lit += b
                if b != 255:
                    break
        out += block[i : i + lit]
        i += lit
        if i >= len(block):
            break
        off = block[i] | block[i + 1] << 8
        i += 2
        mlen = token & 15
        if mlen == 15:
            while True:
                b = block[i]
                i += 1
                mlen += b
                if b != 255:
                    break
        mlen += 4
        for _ in range(mlen):
            out.append(out[-off])
    return bytes(out)
