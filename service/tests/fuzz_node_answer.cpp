// libFuzzer target for node answers: the first byte picks command 4, 5 or 6,
// the rest is its payload, handed to a node connection's OnCmd with a
// manager whose page sender reads every record back as the page does: 119 is
// a name and key/value strings to its very end; 120 a name, a u32 pair
// count, the pairs, a u32 data length and exactly that many bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kxLib/kxRef.h"
#include "proto/proBuf.h"
#include "service/NodeConnection.h"
#include "service/NodeConnectionS.h"

namespace {

uint32_t U32(const uint8_t*& p, const uint8_t* end) {
    if (end - p < 4) abort();
    uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    p += 4;
    return v;
}

void CheckRecord(int nCmd, const void* pData, int nLen) {
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    const uint8_t* end = p + nLen;
    CKxStringA s;
    if (!ReadNodeString(p, end, s)) abort();
    if (nCmd == kPageCmdDbAnswer) {
        while (p < end)
            if (!ReadNodeString(p, end, s) || !ReadNodeString(p, end, s)) abort();
    } else if (nCmd == kPageCmdStreamAnswer) {
        const uint32_t n = U32(p, end);
        for (uint32_t i = 0; i < n; ++i)
            if (!ReadNodeString(p, end, s) || !ReadNodeString(p, end, s)) abort();
        if (U32(p, end) != static_cast<uint32_t>(end - p)) abort();
    } else {
        abort();
    }
}

struct Downloads : INodeDownloads {
    void OnPack(const CKxStringA& h, int64_t, const void*, int n) override {
        if (h.GetLength() != 64 || n <= 0) abort();
    }
    void CheckAll() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    static CNodeConnectionS* mgr = [] {
        static Downloads downloads;
        auto* m = new CNodeConnectionS();
        m->SetPageSender(CheckRecord);
        m->SetDownloads(&downloads);
        return m;
    }();
    static const uint8_t kCmds[3] = {4, 5, 6};
    CKxAutoReleaseT<CNodeConnection> conn(new CNodeConnection(mgr));
    BUF* b = BUF_New(static_cast<int>(size - 1));
    if (size > 1) memcpy(BUF_Data(b), data + 1, size - 1);
    conn->OnCmd(kCmds[data[0] % 3], b);
    BUF_Free(b);
    return 0;
}
