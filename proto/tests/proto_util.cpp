/*
 * Turns hex text into bytes and back, and copies a buffer's live bytes out, so tests can compare
 * records as vectors.
 */
#include "proto/tests/proto_util.h"

#include <cstdio>
#include <cstdlib>

namespace prototest {

Bytes FromHex(const std::string& hex) {
    Bytes out;
    // An odd last digit is dropped: "0af" gives {0x0a}.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
    return out;
}

std::string ToHex(const Bytes& b) {
    std::string out;
    char two[3];
    for (unsigned char c : b) {
        snprintf(two, sizeof(two), "%02x", c);
        out += two;
    }
    return out;
}

Bytes LiveBytes(const BUF* b) {
    if (!BUF_Len(b)) return {};
    return Bytes(BUF_Data(b), BUF_Data(b) + BUF_Len(b));
}

}  // namespace prototest
