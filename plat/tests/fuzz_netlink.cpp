// libFuzzer target: any bytes as one datagram of the address-notice socket.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "plat/netwatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that a read past the end is caught.
    std::vector<uint8_t> copy(data, data + size);
    plat::NetlinkHasIPv4AddrChange(copy.data(), copy.size(), 0);
    return 0;
}
