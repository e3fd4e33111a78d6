// Helpers of the protocol's fuzz targets: the fuzz input is taken as the
// plaintext a peer would send, enciphered here, so the readers' checks are
// reached rather than stopped at the cipher.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "proto/proSession.h"

namespace protofuzz {

// The hello reader writes its failures to standard output; keep the fuzzer's
// log readable.
inline void QuietStdout() {
    if (!freopen("/dev/null", "w", stdout)) return;
}

inline void StoreLe32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline uint32_t LoadLe32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Writes the right checksum into every whole command frame of a plaintext
// stream, so the fuzzer's frames also reach the payload path.
inline void MendFrameSums(std::vector<unsigned char>& s) {
    size_t at = 0;
    while (s.size() - at >= PRO_CMD_HEADER_LEN) {
        const int32_t total = static_cast<int32_t>(LoadLe32(&s[at + 1]));
        if (total <= PRO_CMD_HEADER_LEN || static_cast<size_t>(total) > s.size() - at) return;
        StoreLe32(&s[at + 5], 0);
        StoreLe32(&s[at + 5], PRO_CheckSum(&s[at], total, 0));
        at += static_cast<size_t>(total);
    }
}

}  // namespace protofuzz
