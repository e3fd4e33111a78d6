// libFuzzer target for the packed-file reader.
//
// Any bytes: UnpackBuffer never crashes, and a success means the bytes
// really are a pack: with the head deciphered they decompress with a good
// CRC to a record with the tag and a content length equal to what follows,
// and that content is what UnpackBuffer gave. Packing the bytes and reading
// the pack gives them back.
#include "kxLib/kxPack.h"
#include "kxLib/kxTea.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void Load(CKxMemBuffer& b, const std::uint8_t* p, size_t n) {
    b.SetSize(static_cast<int>(n));
    if (n) std::memcpy(b.GetData(), p, n);
    b.Rewind();
}

std::uint32_t Le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    CKxMemBuffer packed, content;
    Load(packed, data, size);
    if (UnpackBuffer(packed, content)) {
        CKxMemBuffer work, plain;
        Load(work, data, size);
        TeaEncryptBuffer(work.GetData(), std::min(work.GetSize(), kx::kPackedFileHeadBytes),
                         kx::kPackedFileKey, 1);
        if (!work.Decompress(1, &plain) || plain.GetSize() < 12) std::abort();
        const unsigned char* p = plain.GetData();
        if (Le32(p + 4) != kx::kPackedFileTag ||
            Le32(p + 8) != static_cast<std::uint32_t>(plain.GetSize() - 12))
            std::abort();
        if (content.GetSize() != plain.GetSize() - 12 ||
            (content.GetSize() && std::memcmp(content.GetData(), p + 12, content.GetSize()) != 0))
            std::abort();
    }

    CKxMemBuffer round, back;
    if (!PackBuffer(data, static_cast<int>(size), 0x5EED, round) || !UnpackBuffer(round, back)) std::abort();
    if (back.GetSize() != static_cast<int>(size) || (size && std::memcmp(back.GetData(), data, size) != 0))
        std::abort();
    return 0;
}
