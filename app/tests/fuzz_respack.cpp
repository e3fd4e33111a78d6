// libFuzzer target for the resource pack's index reader.
//
// Input: one mode byte, then the bytes. Mode bit 1: the bytes are a pack
// file (deciphered and unpacked first), else unpacked data. Checked on every
// input: a loaded pack's every entry lies inside the data, and a refused one
// leaves the pack held before untouched.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/WkeResPack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    CWkeResPack pack;
    static const char kKeep[] = "VRP1\x0f\0\0\0\0\0\0\0\x01\0k\0\0\0\0\x01\0\0\0z";
    if (pack.LoadPlain(kKeep, sizeof kKeep - 1) != 1) std::abort();
    const int ok = (data[0] & 1) ? pack.LoadBuffer(data + 1, size - 1) : pack.LoadPlain(data + 1, size - 1);
    const unsigned char* p = nullptr;
    uint32_t n = 0;
    if (!ok) {
        if (pack.GetCount() != 1 || !pack.Find("k", &p, &n) || n != 1 || *p != 'z') std::abort();
        return 0;
    }
    // Touch every byte of every entry: ASan reports any outside the data.
    for (const std::string& name : pack.GetNames()) {
        if (pack.Find(name.c_str(), &p, &n)) {
            volatile unsigned sum = 0;
            for (uint32_t i = 0; i < n; ++i) sum += p[i];
        }
    }
    return 0;
}
