// Fuzzes the VPN frame reader over a data-mode stream arriving in pieces,
// and the VPN frame writer against it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "proto/proSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 20)) return 0;
    // Pieces of 1 to 200 bytes, never 0, so the stream always moves on. The same byte also picks
    // the frame type for the writer below.
    const size_t chunk = 1 + data[0] % 200;
    std::vector<unsigned char> queued;
    size_t at = 1;
    bool bad = false;
    while (at < size && !bad) {
        const size_t n = size - at < chunk ? size - at : chunk;
        // These bytes go in without enciphering, because PRO_PeekVpn judges plaintext.
        queued.insert(queued.end(), data + at, data + at + n);
        at += n;
        for (;;) {
            int len = -1, type = -1;
            const int r = PRO_PeekVpn(queued.data(), static_cast<int>(queued.size()), &len, &type);
            // 1 asks for more bytes. What is queued stays, and the next piece is added behind it.
            if (r == 1) break;
            if (r < 0) {
                bad = true;
                break;
            }
            if (len < PRO_VPN_HEADER_LEN || len > PRO_VPN_MAX_LEN ||
                static_cast<size_t>(len) > queued.size() || type < 0 || type > PRO_VPN_MAX_TYPE)
                __builtin_trap();
            queued.erase(queued.begin(), queued.begin() + len);
        }
    }

    // The input's bytes as one payload: the reader gives back the frame the
    // writer made.
    const int n = static_cast<int>(size - 1 < 4000 ? size - 1 : 4000);
    PRO_SESSION* tx = PRO_New(nullptr, 1, 1, "", "", "", "", "");
    if (!tx || PRO_ToBuffer(tx)) __builtin_trap();
    // Copied after the hello and before the frame is packed, this state stands exactly where the
    // frame's first byte is enciphered. Copied later, it would decipher the frame to noise.
    PRO_CIPHER rx = tx->cipher;
    // Drops the hello, so that the buffer holds the VPN frame alone when it is copied out.
    BUF_Reset(tx->pBuf);
    if (PRO_PackVpn(tx, data[0] % (PRO_VPN_MAX_TYPE + 1), data + 1, n)) __builtin_trap();
    std::vector<unsigned char> frame(BUF_Data(tx->pBuf), BUF_Data(tx->pBuf) + BUF_Len(tx->pBuf));
    PRO_Decrypt(&rx, frame.data(), static_cast<int>(frame.size()));
    int len = -1, type = -1;
    if (PRO_PeekVpn(frame.data(), static_cast<int>(frame.size()), &len, &type) != 0 ||
        len != n + PRO_VPN_HEADER_LEN || type != data[0] % (PRO_VPN_MAX_TYPE + 1) ||
        memcmp(frame.data() + PRO_VPN_HEADER_LEN, data + 1, static_cast<size_t>(n)) != 0)
        __builtin_trap();
    PRO_Free(tx);
    return 0;
}
