// libFuzzer target for CProtoTcpNode's receive path: the hello gathered
// across receives, command frames cut from the stream, the switch to data mode
// inside a command handler and VPN frames cut from the VPN list.
//
// Input: a flag byte, a split seed, a chunk bound, then the stream. Flag bits:
//   1  the stream is a peer's plaintext after a hello made here (enciphered
//      here, so the frame readers are reached); else the bytes are fed as
//      they are, hello included
//   2  write the right checksum into the command frames up to the first
//      command 3
// Command 3 switches the node to data mode. Every stream is fed twice, once
// whole and once in receives of sizes drawn from the seed; both must give the
// same commands, the same control frames, the same tunnel packets and the
// same number of errors. Every command payload and VPN block must also have
// the shape the receive path promises.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "kxLib/kxMemPool.h"
#include "proto/proSession.h"
#include "service/ProtoTcpNode.h"

namespace {

constexpr uint8_t kCmdSwitch = 3;

struct Seen {
    std::vector<std::string> cmds;
    std::vector<std::string> controls;
    std::vector<std::string> packets;
    int errors = 0;
    bool operator==(const Seen& o) const {
        return cmds == o.cmds && controls == o.controls && packets == o.packets && errors == o.errors;
    }
};

class CFuzzNode : public CProtoTcpNode {
public:
    explicit CFuzzNode(Seen* pSeen) : m_pSeen(pSeen) {}
    void OnCmd(uint8_t nCmd, BUF* pPayload) override {
        if (pPayload->nPos != 0 || BUF_Len(pPayload) < 1 || BUF_Len(pPayload) > PRO_CMD_MAX_LEN)
            __builtin_trap();
        m_pSeen->cmds.push_back(
            std::string(1, static_cast<char>(nCmd)) +
            std::string(reinterpret_cast<const char*>(BUF_Data(pPayload)), BUF_Len(pPayload)));
        if (nCmd == kCmdSwitch) SetCmdRecv(0, 0);
    }
    bool OnVpn(uint8_t nType, CKxMemBuffer* pBlock) override {
        Check(pBlock);
        if (nType == 6 || nType > PRO_VPN_MAX_TYPE) __builtin_trap();
        m_pSeen->controls.push_back(std::string(1, static_cast<char>(nType)) + Payload(pBlock));
        return false;
    }
    void OnVpnDataList(std::list<CKxMemBuffer*>& listBlocks) override {
        for (CKxMemBuffer* p : listBlocks) {
            Check(p);
            m_pSeen->packets.push_back(Payload(p));
        }
        CProtoTcpNode::OnVpnDataList(listBlocks);
    }
    void OnError() override {
        ++m_pSeen->errors;
        CloseSocket();
    }

private:
    static void Check(CKxMemBuffer* p) {
        if (p->GetPos() != kVpnBlockHeadroom || p->GetSize() < kVpnBlockHeadroom ||
            p->GetSize() - kVpnBlockHeadroom > PRO_VPN_MAX_LEN - PRO_VPN_HEADER_LEN)
            __builtin_trap();
    }
    static std::string Payload(CKxMemBuffer* p) {
        return std::string(reinterpret_cast<const char*>(p->GetCurPtr()), p->GetRemaining());
    }
    Seen* m_pSeen;
};

void Feed(CFuzzNode* node, const unsigned char* p, size_t n) {
    CKxMemBuffer* mem = CKxMemPool::NewMem(static_cast<int>(n));
    if (n) memcpy(mem->GetData(), p, n);
    if (!node->OnRecv(mem)) CKxMemPool::FreeMem(mem);
}

uint32_t LoadLe32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void StoreLe32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Right checksums in the command frames before the switch.
void MendCommandSums(std::vector<unsigned char>& s, size_t at) {
    while (s.size() - at >= PRO_CMD_HEADER_LEN) {
        const int32_t total = static_cast<int32_t>(LoadLe32(&s[at + 1]));
        if (total <= PRO_CMD_HEADER_LEN || static_cast<size_t>(total) > s.size() - at) return;
        StoreLe32(&s[at + 5], 0);
        StoreLe32(&s[at + 5], PRO_CheckSum(&s[at], total, 0));
        if (s[at] == kCmdSwitch) return;
        at += static_cast<size_t>(total);
    }
}

Seen Run(const std::vector<unsigned char>& stream, uint32_t seed, size_t maxChunk) {
    Seen seen;
    CKxAutoReleaseT<CFuzzNode> node(new CFuzzNode(&seen));
    size_t at = 0;
    while (at < stream.size()) {
        size_t n = stream.size() - at;
        if (maxChunk) {
            seed = seed * 1103515245u + 12345u;
            const size_t want = 1 + (seed >> 8) % maxChunk;
            if (want < n) n = want;
        }
        Feed(node.Get(), stream.data() + at, n);
        at += n;
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The hello reader writes its failures to standard output.
    if (!freopen("/dev/null", "w", stdout)) return 0;
    PRO_SetDefaultClientType(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > (1 << 20)) return 0;
    const uint8_t flags = data[0];
    const uint32_t seed = data[1];
    const size_t maxChunk = 1 + static_cast<size_t>(data[2]) * (data[2] & 0x80 ? 64 : 1);
    std::vector<unsigned char> stream;
    if (flags & 1) {
        PRO_SESSION* tx = PRO_New(nullptr, 1, 1, "", "", "", "", "");
        if (!tx || PRO_ToBuffer(tx)) __builtin_trap();
        stream.assign(BUF_Data(tx->pBuf), BUF_Data(tx->pBuf) + BUF_Len(tx->pBuf));
        const size_t hello = stream.size();
        stream.insert(stream.end(), data + 3, data + size);
        if (flags & 2) MendCommandSums(stream, hello);
        PRO_Encrypt(&tx->cipher, stream.data() + hello, static_cast<int>(stream.size() - hello));
        PRO_Free(tx);
    } else {
        stream.assign(data + 3, data + size);
    }
    const Seen whole = Run(stream, seed, 0);
    const Seen split = Run(stream, seed, maxChunk);
    if (!(whole == split)) __builtin_trap();
    return 0;
}
