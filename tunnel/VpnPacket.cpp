// The packet path of CVpnMain: device packets framed and enciphered into the
// relay connections, and the relays' packets put back in order and written
// into the device (see VpnMain.h).
#include <arpa/inet.h>

#include <cstring>

#include "kxLib/kxDns.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxMemPool.h"
#include "kxLib/kxText.h"
#include "proto/proCipher.h"
#include "proto/proSession.h"
#include "tunnel/VpnConnectionS.h"
#include "tunnel/VpnMain.h"

namespace {

// A packet not taken is logged at most once in this long (ms): a stream of
// them (IPv6 traffic, say) must not become a stream of log lines.
constexpr int64_t kRefusedLogMs = 1000;
// The hex text of a refused packet's buffer covers at most this many bytes.
constexpr int kRefusedHexMax = 1024;
// The smallest IPv4 header.
constexpr int kIpv4HeaderMin = 20;

void StoreLe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

int64_t CVpnMain::PacketNow() const {
    return m_fnClock ? m_fnClock() : NowMs();
}

CKxMemBuffer* CVpnMain::CopyWithRoom(CKxMemBuffer* pMem) {
    const int n = pMem->GetRemaining();
    CKxMemBuffer* p = CKxMemPool::NewMem(kTunHeadRoom + n + kTunTailRoom, "CVpnMain::OnReadTun");
    if (p->GetSize() == 0) {
        CKxMemPool::FreeMem(p);
        return nullptr;
    }
    memcpy(p->GetData() + kTunHeadRoom, pMem->GetCurPtr(), static_cast<size_t>(n));
    TunSetSizeInPlace(p, kTunHeadRoom + n);
    p->Seek(kTunHeadRoom, KX_SEEK_BEGIN);
    return p;
}

int CVpnMain::OnReadTun(CKxMemBuffer* pMem) {
    // The engine goes before the device in the shutdown: nothing more is taken.
    if (IsQuitting()) return 0;
    if (!pMem) {
        KXLOG(
            "DisConnect for OnReadTun == NULL "
            "...................................................................");
        DisConnect(1);
        return 0;
    }
    const unsigned char* p = pMem->GetCurPtr();
    const int n = pMem->GetRemaining();
    // Bytes 0 and 9 are read below: anything shorter than an IPv4 header is
    // not a packet to carry.
    if (n < kIpv4HeaderMin || (p[0] >> 4) != 4) {
        const int64_t llNow = NowMs();
        if (llNow - m_llRefusedLogMs >= kRefusedLogMs) {
            m_llRefusedLogMs = llNow;
            const int nHex = pMem->GetSize() < kRefusedHexMax ? pMem->GetSize() : kRefusedHexMax;
            KXLOG("is no ipv4 ver:%d seek:%d mem:%s", n > 0 ? static_cast<int>(p[0]) : -1, pMem->GetPos(),
                  BytesToHex(pMem->GetData(), nHex).c_str());
        }
        return 0;
    }
    const uint8_t nProto = p[9];
    if (nProto != IPPROTO_ICMP && nProto != IPPROTO_TCP && nProto != IPPROTO_UDP) {
        const int64_t llNow = NowMs();
        if (llNow - m_llRefusedLogMs >= kRefusedLogMs) {
            m_llRefusedLogMs = llNow;
            KXLOG("is not support proto :%d", static_cast<int>(nProto));
        }
        return 0;
    }
    IVpnDnsSteps* pSteps = m_pDnsSteps.load();
    if (m_bSmart == 1 && pSteps && !pSteps->IsSendDnsPackToNode(p, n)) return 0;
    if (m_listMemTunsRead.size() > kTunReadQueueMax) {
        // Logged once each time the queue fills, not for every packet refused.
        if (!m_bFullLogged) {
            m_bFullLogged = true;
            KXLOG(
                "m_listMemTunsRead.size()[%d] > 100 ......................drop the "
                "pack..........................",
                static_cast<int>(m_listMemTunsRead.size()));
        }
        return 0;
    }
    // A frame the relay would refuse ends its connection, and with it every
    // frame queued behind this one.
    const int nFrame = n + kTunFrameHead + kTunFrameTail;
    if (nFrame > PRO_VPN_MAX_LEN) {
        const int64_t llNow = NowMs();
        if (llNow - m_llRefusedLogMs >= kRefusedLogMs) {
            m_llRefusedLogMs = llNow;
            KXLOG("packet of %d bytes not taken: its frame would exceed %d bytes", n, PRO_VPN_MAX_LEN);
        }
        return 0;
    }
    m_bFullLogged = false;

    CKxMemBuffer* pFrame = pMem;
    if (pMem->GetPos() < kTunFrameHead || pMem->GetCapacity() - pMem->GetSize() < kTunFrameTail) {
        // No room to frame it in place: a copy that has it. The device's
        // buffer is ours once the result is 1, so it goes back to the pool.
        pFrame = CopyWithRoom(pMem);
        if (!pFrame) return 0;
        CKxMemPool::FreeMem(pMem);
    }
    unsigned char* pHead = pFrame->GetCurPtr() - kTunFrameHead;
    StoreLe32(pHead, static_cast<uint32_t>(nFrame));
    pHead[4] = kTunFrameType;
    TunSetSizeInPlace(pFrame, pFrame->GetSize() + kTunFrameTail);
    StoreLe32(pFrame->GetData() + pFrame->GetSize() - kTunFrameTail, m_nPacketSeq.fetch_add(1));
    pFrame->Seek(-kTunFrameHead, KX_SEEK_CURRENT);

    m_listMemTunsRead.push_back(pFrame);
    m_nTunsRead = m_listMemTunsRead.size();
    // The buffer from its first byte, plus 8: the room before the frame
    // counts too. Added to the set's figures once per send pass.
    m_llUpPending += static_cast<uint64_t>(pFrame->GetSize()) + 8;
    if (m_listMemTunsRead.size() > kTunSendAt) OnProcessTun();
    return 1;
}

void CVpnMain::OnProcessTun() {
    if (IsQuitting() || !m_pSet) return;
    if (m_llUpPending) {
        m_pSet->AddFlow(0, m_llUpPending);
        m_llUpPending = 0;
    }
    while (!m_listMemTunsRead.empty()) {
        CVpnConnectionS::Holder conn = m_pSet->GetSendConnection();
        if (!conn) {
            // Logged once each time the relays are lost; the frames wait.
            if (!m_bNoConnLogged) {
                m_bNoConnLogged = true;
                KXLOG("no connection to send..");
            }
            return;
        }
        CVpnConnection* pConn = conn.Get();
        std::list<CKxMemBuffer*> listFrames;
        {
            // The connection's own sends use the same cipher state under this
            // lock, so frames are enciphered and queued in one order.
            CAutoLock lock(pConn);
            PRO_CIPHER* pCipher = pConn->IsClosed() || pConn->IsCmdRecv() ? nullptr : pConn->GetCipher();
            // A connection closed since it was chosen takes nothing: the
            // frames wait for the next pass.
            if (!pCipher) return;
            for (int i = 0; i < kTunFramesPerLock && !m_listMemTunsRead.empty(); ++i) {
                const auto it = m_listMemTunsRead.begin();
                CKxMemBuffer* p = *it;
                const int n = p->GetRemaining();
                PRO_EncryptTo(pCipher, p->GetCurPtr(), p->GetData(), n);
                TunSetSizeInPlace(p, n);
                p->Rewind();
                listFrames.splice(listFrames.end(), m_listMemTunsRead, it);
            }
            pConn->QueueSendList(listFrames);
        }
        m_nTunsRead = m_listMemTunsRead.size();
        m_bNoConnLogged = false;
        pConn->StartSend();
    }
}

void CVpnMain::OnRecvVpnData(std::list<CKxMemBuffer*>& listBlocks) {
    std::list<CKxMemBuffer*> listOut;
    {
        CAutoLock lock(&m_orderQueue);
        const int64_t llNow = PacketNow();
        for (auto it = listBlocks.begin(); it != listBlocks.end();) {
            const auto cur = it++;
            if ((*cur)->GetRemaining() < 4) {
                // No sequence number: nothing to order it by.
                const int64_t llLog = NowMs();
                if (llLog - m_llRefusedLogMs >= kRefusedLogMs) {
                    m_llRefusedLogMs = llLog;
                    KXLOG("tunnel packet of %d bytes without its sequence number dropped",
                          (*cur)->GetRemaining());
                }
                continue;  // freed with the list
            }
            if (m_orderQueue.Add(*cur, llNow) < 0)
                listOut.splice(listOut.end(), listBlocks, cur);
            else
                listBlocks.erase(cur);  // the queue holds it
        }
        // Every batch ends with a flush: a packet that filled a gap makes the
        // waiting ones due at once, whatever came after it in the batch.
        m_orderQueue.Flush(llNow, listOut, g_nMaxBufIpPackCount.load());
        if (!listOut.empty()) WritePacketsToTun(listOut);
    }
    CKxMemPool::FreeMemList(listBlocks);
}

void CVpnMain::FlushReorder() {
    std::list<CKxMemBuffer*> listOut;
    CAutoLock lock(&m_orderQueue);
    if (m_orderQueue.Flush(PacketNow(), listOut, g_nMaxBufIpPackCount.load()) > 0) WritePacketsToTun(listOut);
}

void CVpnMain::WritePacketsToTun(std::list<CKxMemBuffer*>& listPackets) {
    if (listPackets.empty()) return;
    const bool bSmart = m_bSmart == 1;
    const bool bCapture = bSmart || (m_bDisabelWin10Dns == 1 && m_bDrivertMode == 0);
    IVpnDnsSteps* pSteps = m_pDnsSteps.load();
    if (pSteps && bCapture) {
        for (auto it = listPackets.begin(); it != listPackets.end();) {
            const auto cur = it++;
            unsigned char* pDns = nullptr;
            int nDns = 0;
            sockaddr_in from{};
            if (!GetUdpPayload((*cur)->GetCurPtr(), (*cur)->GetRemaining(), &pDns, &nDns, &from, nullptr) ||
                ntohs(from.sin_port) != 53)
                continue;
            CKxStringA strName;
            if (bSmart && !pSteps->IsSendDnsToTun(1, &strName, pDns, nDns, from)) {
                CKxMemPool::FreeMem(*cur);
                listPackets.erase(cur);
                continue;
            }
            if (!pSteps->IsDnsCaptureActive()) continue;
            if (strName.IsEmpty()) strName = GetDnsQueryName(pDns, nDns, nullptr);
            if (!strName.IsEmpty()) pSteps->WriteDnsReturn(strName, pDns, nDns);
        }
        if (listPackets.empty()) return;
    }
    if (!m_pTun) {
        CKxMemPool::FreeMemList(listPackets);
        return;
    }
    m_pTun->WriteTun(listPackets);
}

void CVpnMain::InjectToTun(CKxMemBuffer* pMem) {
    if (!pMem) return;
    if (!m_pTun) {
        CKxMemPool::FreeMem(pMem);
        return;
    }
    std::list<CKxMemBuffer*> list{pMem};
    m_pTun->WriteTun(list);
}
