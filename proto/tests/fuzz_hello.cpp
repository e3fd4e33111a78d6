// Fuzzes the hello reader with records a peer could send, then the frames
// that follow the hello in the same receive.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/proSession.h"
#include "proto/tests/fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    protofuzz::QuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 70000) return 0;
    // The first byte chooses whether the record's checksum is mended, so
    // that records also get past the checksum to the later checks.
    const bool mend = data[0] & 1;
    std::vector<unsigned char> plain(data + 1, data + size);
    if (mend && plain.size() >= 16) {
        const int total = plain[8] | plain[9] << 8;
        if (total >= 4 && static_cast<size_t>(total) <= plain.size()) {
            protofuzz::StoreLe32(&plain[total - 4], PRO_CheckSum(plain.data(), total - 4, 0));
        }
    }
    PRO_CIPHER c;
    PRO_CipherInit(&c, nullptr, PRO_BlockDefault);
    std::vector<unsigned char> wire = plain;
    PRO_Encrypt(&c, wire.data(), static_cast<int>(wire.size()));

    const std::vector<unsigned char> given = wire;
    int result = -1;
    PRO_SESSION* s = PRO_FromBuffer(nullptr, wire.data(), static_cast<int>(wire.size()), &result);
    if ((s != nullptr) != (result == PRO_HELLO_OK) || wire != given) __builtin_trap();
    if (!s) return 0;
    if (s->szKey[63] || s->szMid[63] || s->szChannel[31] || s->szVersion[31] || s->szIps[127] || s->szLang[2])
        __builtin_trap();
    BUF* payload = BUF_New(2048);
    uint8_t cmd;
    for (int i = 0; i < 64 && PRO_UnPackCmd(s, &cmd, payload) == 0; ++i) {
    }
    BUF_Free(payload);
    PRO_Free(s);
    return 0;
}
