// libFuzzer target for the node texts of commands 108 to 110: a parse that
// succeeds took every field from the text between its markers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/NodeConnectionS.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    CNodeItem item;
    if (!CNodeConnectionS::ParseNodeText(text.c_str(), item)) return 0;
    const std::string c(text.c_str());
    for (const char* m : {"ip:", " port:", " id:", " key:", " area:", " type:", " end."})
        if (c.find(m) == std::string::npos) abort();
    if (std::string(item.strAddress.c_str()).find(':') == std::string::npos) abort();
    for (const CKxStringA* f : {&item.strKey, &item.strArea, &item.strType})
        if (c.find(f->c_str()) == std::string::npos) abort();
    if (item.nDelay != -1 || item.bTesting != 1 || item.bDb != 0) abort();
    return 0;
}
