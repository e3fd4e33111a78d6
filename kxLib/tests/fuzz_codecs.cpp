// libFuzzer target for the Base64 decoder and the percent-encoder.
//
// Input: one byte giving the output capacity, then the text. The text is
// decoded from a heap copy of exact length without a NUL into a heap block
// of exactly that capacity, so any read or write past either is an ASan
// report; the count must lie within the capacity, and decoding in place
// must give what decoding elsewhere gives. The encoder's output may
// hold only letters, digits, the passed marks and well-formed "%XX".
#include "kxLib/kxCodec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

bool Allowed(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return strchr("'()*-._", c) != nullptr && c != 0;
}

bool IsUpperHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 20)) return 0;
    const int cap = data[0];
    const int n = static_cast<int>(size - 1);
    std::unique_ptr<char[]> text(new char[n > 0 ? n : 1]);
    if (n) std::memcpy(text.get(), data + 1, n);
    std::unique_ptr<unsigned char[]> out(new unsigned char[cap > 0 ? cap : 1]);
    int got = Base64Decode(text.get(), n, out.get(), cap);
    if (got < 0 || got > cap || got > 3 * (n / 4) + 2) std::abort();

    // In place with room for all: the same bytes as into a separate block.
    if (n > 0) {
        std::unique_ptr<unsigned char[]> apart(new unsigned char[n]);
        int want = Base64Decode(text.get(), n, apart.get(), n);
        auto* self = reinterpret_cast<unsigned char*>(text.get());
        if (Base64Decode(text.get(), n, self, n) != want || std::memcmp(self, apart.get(), want) != 0)
            std::abort();
    }

    CURLEncode enc;
    CKxStringA e = enc.Encode(reinterpret_cast<const char*>(data + 1), n);
    const char* p = e.c_str();
    int len = e.GetLength();
    for (int i = 0; i < len; i++) {
        if (p[i] == '%') {
            if (i + 2 >= len) std::abort();
            if (!IsUpperHex(p[i + 1]) || !IsUpperHex(p[i + 2])) std::abort();
            i += 2;
        } else if (!Allowed(p[i])) {
            std::abort();
        }
    }
    return 0;
}
