// libFuzzer target for the node-list reply: any bytes decode without a fault,
// and a decode that succeeds gave one strict JSON text with no NUL in it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kxLib/kxJson.h"
#include "service/NodeListFetch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    CKxMemBuffer reply;
    if (size > 0 && reply.SetSize(static_cast<int>(size)) == 1) memcpy(reply.GetData(), data, size);
    std::string json;
    if (!DecodeNodeListReply(reply, &json)) return 0;
    if (json.empty() || memchr(json.data(), '\0', json.size())) abort();
    CJsonDoc doc;
    if (!doc.ParseStrict(json.data(), json.size())) abort();
    // The text pasted after it must not change what it is: the old reader
    // agrees on the value.
    CJsonDoc loose;
    if (!loose.Parse(json.c_str()) || !(loose.GetRoot() == doc.GetRoot())) abort();
    return 0;
}
