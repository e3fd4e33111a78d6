// libFuzzer target for update items after their four passes: the trailer
// check and the fields. Nothing is written: only the readers run, and a
// parse that succeeds stays inside the bytes it was given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/Update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::vector<unsigned char> buf(data, data + size);
    DecipherUpdateItem(buf.data(), buf.size());
    size_t nSigned = 0;
    if (CheckUpdateSignature(buf.data(), buf.size(), &nSigned) && nSigned > buf.size()) abort();
    for (size_t n : {buf.size(), nSigned}) {
        UpdateItem item;
        if (!ParseUpdateItem(buf.data(), n, &item)) continue;
        if (item.nPayloadAt > n) abort();
        const int64_t sz = ParseUpdateSize(item.size, n - item.nPayloadAt);
        if (sz > static_cast<int64_t>(n - item.nPayloadAt)) abort();
        if (IsUpdateVersionText(item.version) &&
            (item.version.find('/') != std::string::npos || item.version[0] == '.'))
            abort();
    }
    return 0;
}
