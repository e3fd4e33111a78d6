// libFuzzer target for CKxMemBuffer::Decompress.
//
// Input: one mode byte, then the buffer handed to Decompress. Mode bits:
//   1  check the trailing CRC
//   2  rewrite the trailing CRC first, so damaged blocks reach the decoder
//   4  unpack into a separate output buffer (else in place)
// Checked on every input: a success never gives more than the announced
// size, a failure leaves the output buffer as it was, and the buffer's own
// bytes survive a failure. Inputs are also compressed and unpacked again,
// which must give them back.
#include "kxLib/kxCrc32.h"
#include "kxLib/kxMemBuffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Load(CKxMemBuffer& b, const std::uint8_t* p, size_t n) {
    b.SetSize(static_cast<int>(n));
    if (n) std::memcpy(b.GetData(), p, n);
    b.Rewind();
}

std::vector<std::uint8_t> Bytes(const CKxMemBuffer& b) {
    return b.GetSize() ? std::vector<std::uint8_t>(b.GetData(), b.GetData() + b.GetSize())
                       : std::vector<std::uint8_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 20)) return 0;
    const int mode = data[0];
    const int bCrc = mode & 1;
    CKxMemBuffer b;
    Load(b, data + 1, size - 1);
    if ((mode & 2) && b.GetSize() >= 8) {
        const std::uint32_t crc = Crc32(b.GetData(), b.GetSize() - 4);
        for (int i = 0; i < 4; i++)
            b.GetData()[b.GetSize() - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    std::uint32_t announced = 0;
    if (b.GetSize() >= 4) std::memcpy(&announced, b.GetData(), 4);
    const std::vector<std::uint8_t> before = Bytes(b);

    if (mode & 4) {
        CKxMemBuffer out;
        const std::uint8_t marker[3] = {1, 2, 3};
        Load(out, marker, 3);
        if (b.Decompress(bCrc, &out)) {
            if (static_cast<std::uint32_t>(out.GetSize()) > announced) std::abort();
        } else if (Bytes(out) != std::vector<std::uint8_t>(marker, marker + 3)) {
            std::abort();
        }
        if (Bytes(b) != before) std::abort();
    } else if (b.Decompress(bCrc)) {
        if (static_cast<std::uint32_t>(b.GetSize()) > announced) std::abort();
    } else if (Bytes(b) != before) {
        std::abort();
    }

    // Whatever the input, compressing it and unpacking it gives it back.
    CKxMemBuffer round;
    Load(round, data + 1, size - 1);
    if (!round.Compress(bCrc) || !round.Decompress(bCrc)) std::abort();
    if (round.GetSize() != static_cast<int>(size - 1) ||
        (size > 1 && std::memcmp(round.GetData(), data + 1, size - 1) != 0))
        std::abort();
    return 0;
}
