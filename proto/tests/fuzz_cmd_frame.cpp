// Fuzzes the command frame reader: the input is a peer's plaintext stream
// after its hello, fed in receives of a size the input chooses; every frame
// taken has its payload read as string fields and integers.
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
    if (size < 2 || size > (1 << 21)) return 0;
    // The product binds before the sum, so the size runs from 1 to 6112 and is never 0, which
    // would stall the receive loop: 0x05 gives 1 + 5 = 6, and 0x85 gives 1 + 5 * 97 = 486.
    const size_t chunk = 1 + data[0] % 64 * (data[0] & 0x80 ? 97 : 1);
    const bool mend = data[1] & 1;
    std::vector<unsigned char> plain(data + 2, data + size);
    if (mend) protofuzz::MendFrameSums(plain);

    PRO_SESSION* tx = PRO_New(nullptr, 1, 1, "", "", "", "", "");
    if (!tx || PRO_ToBuffer(tx)) __builtin_trap();
    PRO_SESSION* rx = PRO_FromBuffer(nullptr, BUF_Data(tx->pBuf), BUF_Len(tx->pBuf), nullptr);
    if (!rx) __builtin_trap();
    // Enciphered in one go, on the state tx holds after its hello. The receives below are slices
    // of this one cipher stream, so their order matters.
    PRO_Encrypt(&tx->cipher, plain.data(), static_cast<int>(plain.size()));

    BUF* payload = BUF_New(0);
    uint8_t cmd;
    bool bad = false;
    for (size_t at = 0; at < plain.size() && !bad; at += chunk) {
        const size_t n = plain.size() - at < chunk ? plain.size() - at : chunk;
        if (PRO_RecvData(rx, plain.data() + at, static_cast<int>(n))) __builtin_trap();
        int r;
        while ((r = PRO_UnPackCmd(rx, &cmd, payload)) == 0) {
            if (BUF_Len(payload) < 1 || BUF_Len(payload) > PRO_CMD_MAX_LEN - PRO_CMD_HEADER_LEN)
                __builtin_trap();
            for (int i = 0; i < 16 && payload->nPos < payload->nSize; ++i) {
                const int before = payload->nPos;
                CKxStringA str = PRO_UnPackString(payload);
                if (str.GetLength() > payload->nSize || payload->nPos > payload->nSize) __builtin_trap();
                // A string read that finds too few bytes for a length leaves nPos where it was.
                // Reading an integer of 1 to 4 bytes instead gets the loop past that spot.
                if (payload->nPos == before) BUF_ReadInt(payload, 1 + i % 4);
            }
        }
        // A refused frame must have dropped the stream buffer, and nothing more is fed after it.
        if (r < 0) {
            if (rx->pBuf) __builtin_trap();
            bad = true;
        }
        if (rx->pBuf && rx->pBuf->nPos != rx->pBuf->nSize) __builtin_trap();
    }
    BUF_Free(payload);
    PRO_Free(rx);
    PRO_Free(tx);
    return 0;
}
