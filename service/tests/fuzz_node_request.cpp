// libFuzzer target for the data of command 100: a request key, then a
// request (name, key and value strings). With no DB node it waits under its
// key, which a cancel of the same key removes again; the request's own
// reader runs on a connection that is not connected (nothing is sent).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kxLib/kxRef.h"
#include "service/NodeConnection.h"
#include "service/NodeConnectionS.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    static CNodeConnectionS* mgr = new CNodeConnectionS();
    std::vector<uint8_t> copy(data, data + size);
    const int n = static_cast<int>(size);
    mgr->SendToNode(copy.data(), n);
    if (mgr->PendingCount() > 1) abort();
    const uint8_t* p = copy.data();
    CKxStringA key;
    if (ReadNodeString(p, copy.data() + size, key)) {
        mgr->CancelSendToNode(copy.data(), n);
        if (mgr->PendingCount() != 0) abort();
    }
    CKxAutoReleaseT<CNodeConnection> conn(new CNodeConnection(mgr));
    if (conn->SendCachedRequest(copy.data(), n)) abort();  // closed: never sent
    return 0;
}
