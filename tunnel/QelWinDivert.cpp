// The packet-filter tunnel device (see QelWinDivert.h).
#include "tunnel/QelWinDivert.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "kxLib/kxAddr.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxMemPool.h"
#include "kxLib/kxText.h"
#include "plat/fd.h"
#include "plat/socket.h"
#include "tunnel/DnsTrans.h"
#include "tunnel/MyRouteTable.h"
#include "tunnel/QelRoute.h"

namespace {

constexpr int kIpHeaderMin = 20;
constexpr int kTcpHeaderMin = 20;
constexpr int kUdpHeader = 8;
constexpr int kIcmpHeader = 8;
constexpr uint16_t kDnsPort = 53;

uint16_t Load16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void Store16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint32_t LoadAddr(const uint8_t* p) {
    uint32_t a;
    memcpy(&a, p, 4);
    return a;
}

void StoreAddr(uint8_t* p, uint32_t a) {
    memcpy(p, &a, 4);
}

// The header checksum alone: a fragment's transport checksum covers bytes
// that are not in it.
void SetHeaderChecksum(uint8_t* p, int nHeader) {
    p[10] = p[11] = 0;
    uint32_t sum = 0;
    for (int i = 0; i + 1 < nHeader; i += 2) sum += Load16(p + i);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    Store16(p + 10, static_cast<uint16_t>(~sum));
}

void SetChecksums(uint8_t* p, const DivertPacketInfo& info) {
    if (info.bFragment)
        SetHeaderChecksum(p, info.nHeader);
    else
        SetPacketChecksums(p, info.nTotal);
}

// Learns a system DNS server: the first two distinct destinations of DNS
// queries, while the system side reports none.
void LearnDnsServer(CLocalDnsInfo* pLocal, uint32_t d) {
    uint32_t expected = 0;
    if (pLocal->GetDns1().compare_exchange_strong(expected, d)) return;
    if (expected == d) return;
    expected = 0;
    pLocal->GetDns2().compare_exchange_strong(expected, d);
}

}  // namespace

bool ParseDivertPacket(const uint8_t* p, int n, DivertPacketInfo* pInfo) {
    DivertPacketInfo info;
    if (!p || n < kIpHeaderMin || (p[0] >> 4) != 4) return false;
    info.nHeader = (p[0] & 0x0F) * 4;
    if (info.nHeader < kIpHeaderMin || info.nHeader > n) return false;
    info.nTotal = Load16(p + 2);
    if (info.nTotal < info.nHeader || info.nTotal > n) return false;
    info.nProto = p[9];
    const uint16_t nFrag = Load16(p + 6);
    info.bFragment = (nFrag & 0x2000) != 0 || (nFrag & 0x1FFF) != 0;
    if (info.bFragment) {
        *pInfo = info;
        return true;
    }
    const int t = info.nHeader;
    const int nLeft = info.nTotal - t;
    switch (info.nProto) {
        case IPPROTO_TCP:
            if (nLeft < kTcpHeaderMin || (p[t + 12] >> 4) * 4 < kTcpHeaderMin || (p[t + 12] >> 4) * 4 > nLeft)
                return false;
            info.nTransport = t;
            info.nSrcPort = Load16(p + t);
            info.nDstPort = Load16(p + t + 2);
            break;
        case IPPROTO_UDP: {
            if (nLeft < kUdpHeader) return false;
            const int nUdp = Load16(p + t + 4);
            if (nUdp < kUdpHeader || nUdp > nLeft) return false;
            info.nTransport = t;
            info.nSrcPort = Load16(p + t);
            info.nDstPort = Load16(p + t + 2);
            info.nPayload = t + kUdpHeader;
            info.nPayloadLen = nUdp - kUdpHeader;
            break;
        }
        case IPPROTO_ICMP:
            if (nLeft < kIcmpHeader) return false;
            info.nTransport = t;
            break;
        default:
            break;
    }
    *pInfo = info;
    return true;
}

DivertResult DecideDivert(uint8_t* p, int n, const DivertInputs& in) {
    DivertResult r;
    DivertPacketInfo info;
    if (!ParseDivertPacket(p, n, &info)) return r;  // Drop
    r.nLength = info.nTotal;
    const uint32_t d = LoadAddr(p + 16);
    const bool bUdp = info.nProto == IPPROTO_UDP && info.nTransport != 0;
    const bool bDnsQuery = bUdp && info.nDstPort == kDnsPort;
    bool bTunnel;
    if (in.bSmart && bDnsQuery) {
        // The DNS relay's own queries go to the local resolver directly;
        // every other query enters the tunnel, whatever its destination.
        bTunnel = !(in.nDnsRelayPort != 0 && info.nSrcPort == in.nDnsRelayPort);
    } else {
        bTunnel = in.fnStatus && in.fnStatus(d) == 1;
    }
    if (!bTunnel) {
        r.action = DivertAction::Bypass;
        return r;
    }
    r.action = DivertAction::Tunnel;
    if (bDnsQuery && in.pLocal) {
        LearnDnsServer(in.pLocal, d);
        const uint32_t nDns1 = in.pLocal->GetDns1().load();
        const uint32_t nDns2 = in.pLocal->GetDns2().load();
        uint32_t nTo = 0;
        if (d == nDns1)
            nTo = in.nTunDns1;
        else if (d == nDns2)
            nTo = in.nTunDns2;
        if (nTo != 0) {
            StoreAddr(p + 16, nTo);
            r.bDnsRewritten = true;
            r.nDnsServer = d;
            r.nTunServer = nTo;
            r.nClientPort = info.nSrcPort;
            r.nDnsId = info.nPayloadLen >= 2 ? Load16(p + info.nPayload) : 0;
        }
    }
    StoreAddr(p + 12, in.nTunLocal);
    SetChecksums(p, info);
    return r;
}

void CDivertDnsOrigins::ExpireLocked(int64_t llNowMs) {
    while (!m_order.empty() &&
           (llNowMs - m_order.front().second > kDivertDnsKeepMs || m_order.size() > kDivertDnsMax)) {
        auto it = m_map.find(m_order.front().first);
        // A key remembered again later has a newer time: only its own entry goes.
        if (it != m_map.end() && it->second.llTime == m_order.front().second) m_map.erase(it);
        m_order.pop_front();
    }
}

void CDivertDnsOrigins::Remember(uint16_t nClientPort, uint16_t nDnsId, uint32_t nServer, uint32_t nTunServer,
                                 int64_t llNowMs) {
    std::lock_guard<std::mutex> lock(m_lock);
    const uint32_t key = static_cast<uint32_t>(nClientPort) << 16 | nDnsId;
    m_map[key] = Entry{nServer, nTunServer, llNowMs};
    m_order.emplace_back(key, llNowMs);
    ExpireLocked(llNowMs);
}

uint32_t CDivertDnsOrigins::Take(uint16_t nClientPort, uint16_t nDnsId, uint32_t nTunServer,
                                 int64_t llNowMs) {
    std::lock_guard<std::mutex> lock(m_lock);
    ExpireLocked(llNowMs);
    auto it = m_map.find(static_cast<uint32_t>(nClientPort) << 16 | nDnsId);
    if (it == m_map.end() || it->second.nTunServer != nTunServer) return 0;
    const uint32_t nServer = it->second.nServer;
    m_map.erase(it);
    return nServer;
}

size_t CDivertDnsOrigins::Size() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_map.size();
}

DivertWrite RewriteRelayPacket(uint8_t* p, int n, const DivertWriteInputs& in, int* pnLength) {
    DivertPacketInfo info;
    if (!ParseDivertPacket(p, n, &info)) return DivertWrite::Malformed;
    if (pnLength) *pnLength = info.nTotal;
    DivertWrite result = DivertWrite::Ok;
    if (info.nProto == IPPROTO_UDP && info.nTransport != 0 && info.nSrcPort == kDnsPort) {
        const uint32_t s = LoadAddr(p + 12);
        uint32_t nServer = 0;
        if (in.pOrigins && info.nPayloadLen >= 2)
            nServer = in.pOrigins->Take(info.nDstPort, Load16(p + info.nPayload), s, in.llNowMs);
        if (nServer == 0) {
            if (s == in.nTunDns1 && in.nLocalDns1 != 0)
                nServer = in.nLocalDns1;
            else if (s == in.nTunDns2 && in.nLocalDns2 != 0)
                nServer = in.nLocalDns2;
        }
        if (nServer != 0)
            StoreAddr(p + 12, nServer);
        else
            result = DivertWrite::UnknownDnsSource;
    }
    StoreAddr(p + 16, in.nRealLocal);
    SetChecksums(p, info);
    return result;
}

// ---- the device

bool CQelWinDivert::RateLog::Due(int64_t llNow) {
    ++nCount;
    if (llLast != 0 && llNow - llLast < kDivertLogEveryMs) return false;
    llLast = llNow;
    return true;
}

CQelWinDivert* CQelWinDivert::GetInstance() {
    static CQelWinDivert* s_pDevice = new CQelWinDivert();
    return s_pDevice;
}

CQelWinDivert::CQelWinDivert() {
    m_nReadWaitMs = 1000;
    plat::OpenWake(&m_nWake);
    m_fnOpenQueue = plat::OpenPacketQueue;
    m_fnOpenInjector = plat::OpenPacketInjector;
}

CQelWinDivert::~CQelWinDivert() {
    CloseTun();
    CKxMemPool::FreeMem(m_pMem);
    plat::CloseFd(m_nWake);
}

void CQelWinDivert::ReportOpenError() {
    if (m_fnOpenError) m_fnOpenError();
}

bool CQelWinDivert::PauseUnlessStopped(uint32_t nMs) {
    if (IsQuit()) return true;
    plat::WaitReadable(m_nWake, static_cast<int64_t>(nMs));
    return IsQuit();
}

DivertInputs CQelWinDivert::Inputs() {
    DivertInputs in;
    in.bSmart = m_bSmart.load();
    if (m_fnDnsPort) {
        in.nDnsRelayPort = m_fnDnsPort();
    } else if (CDnsTrans* p = CDnsTrans::IfCreated()) {
        in.nDnsRelayPort = p->GetLocalPort();
    }
    in.nTunLocal = m_nLocalIp.load();
    in.nTunDns1 = m_nDns1.load();
    in.nTunDns2 = m_nDns2.load();
    in.fnStatus =
        m_fnStatus ? m_fnStatus : [](uint32_t ip) { return CMyRouteTable::GetInstance()->GetIpStatus(ip); };
    in.pLocal = CLocalDnsInfo::GetInstance();
    return in;
}

int CQelWinDivert::OpenDivert() {
    // The stop flag is left as it is: cleared here, a stop that came before
    // the device thread would be lost and Start's caller would wait on.
    if (m_fnRefresh)
        m_fnRefresh();
    else
        CLocalDnsInfo::GetInstance()->Refresh();
    const uint32_t nLocal = CLocalDnsInfo::GetInstance()->GetLocalIp().load();
    std::string strError;
    if (nLocal == 0) {
        KXLOG("no local address: no default route with an IPv4 address");
        return -1;
    }
    std::shared_ptr<plat::PacketInjector> pInjector;
    if (int e = m_fnOpenInjector(m_setup.mark, &pInjector)) {
        KXLOG("packet injector: %s%s", strerror(-e),
              e == -EPERM ? " (the tunnel process lacks CAP_NET_RAW, which raw sockets need)" : "");
        return -1;
    }
    if (!pInjector->Marked() && !m_bMarkLogged) {
        m_bMarkLogged = true;
        KXLOG("the injector's sockets carry no mark (SO_MARK needs CAP_NET_ADMIN)");
    }
    std::unique_ptr<plat::PacketQueue> pQueue;
    if (int e = m_fnOpenQueue(m_setup, nLocal, &pQueue, &strError)) {
        KXLOG("packet queue %u for %s: %s (%s)", static_cast<unsigned>(m_setup.queueNum),
              IpToString(nLocal).c_str(), strError.c_str(), strerror(-e));
        return -1;
    }
    m_pInjector = std::move(pInjector);
    m_pQueue = std::move(pQueue);
    CLocalDnsInfo* pLocal = CLocalDnsInfo::GetInstance();
    KXLOG("packet queue %u open for %s, system DNS %s %s", static_cast<unsigned>(m_setup.queueNum),
          IpToString(nLocal).c_str(), IpToString(pLocal->GetDns1().load()).c_str(),
          IpToString(pLocal->GetDns2().load()).c_str());
    SetOpened();
    FlushDnsCache();
    return 0;
}

void CQelWinDivert::OnClient() {
    while (!IsQuit()) {
        if (OpenDivert() != 0) {
            KXLOG("open fail.......\r\n\r\n\r\n\r\n");
            // Start waits for the open attempt, whatever its result.
            SetOpened();
            ReportOpenError();
            return;
        }
        PauseUnlessStopped(kDivertOpenPauseMs);
        StartWriter();
        m_bOpened = 1;
        OnReadTun();
        KXLOG("end read tun .......");
        break;
    }
    if (m_pQueue) {
        // Rules first, then the queue: nothing is queued with nobody there.
        m_pQueue->Close();
        m_pQueue.reset();
    }
    SetOpened();
}

void CQelWinDivert::OnReadTun() {
    StartWriter();
    while (!IsQuit()) {
        if (m_nPendingIp.load() != 0) ApplyAddressChange();
        int r = m_pQueue->Receive(m_nReadWaitMs, m_nWake, &m_vtBatch);
        if (r == -ETIMEDOUT) {
            if (m_pReader) m_pReader->OnProcessTun();
            continue;
        }
        if (r == -ECANCELED) {
            plat::DrainWake(m_nWake);
            continue;
        }
        if (r < 0) {
            const int64_t llNow = NowMs();
            if (m_logRecv.Due(llNow)) {
                KXLOG("WinDivertRecv tun error!!!len: %d!!%s (%llu so far)", kDivertBufferSize - 13,
                      strerror(-r), static_cast<unsigned long long>(m_logRecv.nCount));
            }
            // ENOBUFS: the kernel dropped packets; the queue goes on at once.
            if (r != -ENOBUFS) PauseUnlessStopped(kDivertRecvPauseMs);
            continue;
        }
        m_vtVerdicts.clear();
        const DivertInputs in = Inputs();
        for (const plat::QueuedPacket& p : m_vtBatch) m_vtVerdicts.push_back({p.id, OnReadTuned(p, in)});
        if (int e = m_pQueue->SetVerdicts(m_vtVerdicts.data(), m_vtVerdicts.size()))
            KXLOG("verdicts of %d packets: %s", static_cast<int>(m_vtVerdicts.size()), strerror(-e));
        if (m_pReader) m_pReader->OnProcessTun();
    }
}

bool CQelWinDivert::OnReadTuned(const plat::QueuedPacket& packet, const DivertInputs& in) {
    if (packet.family != AF_INET) {
        // IPv6 is dropped while the device runs, whatever its size.
        if (packet.family != AF_INET6) {
            const int64_t llNow = NowMs();
            if (m_logMalformed.Due(llNow)) KXLOG("error ip pack.................");
        }
        ++m_nDropped;
        return false;
    }
    if (packet.fullLen >= static_cast<uint32_t>(kDivertMaxPacket) ||
        packet.len >= static_cast<uint32_t>(kDivertMaxPacket)) {
        ++m_nBypassed;
        return true;
    }
    if (!m_pMem) m_pMem = CKxMemPool::NewMem(kDivertBufferSize, "CQelWinDivert::OnReadTun");
    if (!m_pMem || m_pMem->GetCapacity() < kDivertBufferSize) {
        ++m_nDropped;
        return false;
    }
    m_pMem->SetSize(kDivertBufferSize);
    memcpy(m_pMem->GetData() + kTunHeadRoom, packet.data, packet.len);
    uint8_t* p = m_pMem->GetData() + kTunHeadRoom;
    DivertResult r = DecideDivert(p, static_cast<int>(packet.len), in);
    switch (r.action) {
        case DivertAction::Bypass:
            ++m_nBypassed;
            return true;
        case DivertAction::Drop: {
            const int64_t llNow = NowMs();
            if (m_logMalformed.Due(llNow)) KXLOG("error ip pack.................");
            ++m_nDropped;
            return false;
        }
        case DivertAction::Tunnel:
            break;
    }
    if (r.bDnsRewritten) m_origins.Remember(r.nClientPort, r.nDnsId, r.nDnsServer, r.nTunServer, NowMs());
    m_pMem->SetSizePos(kTunHeadRoom + r.nLength, kTunHeadRoom);
    if (DeliverTun(m_pMem)) {
        m_pMem = nullptr;  // the core keeps it
        ++m_nTunnelled;
    } else {
        // Refused by the core: sent as it was, it would carry the tunnel
        // address out of the physical link.
        ++m_nDropped;
    }
    return false;
}

void CQelWinDivert::ApplyAddressChange() {
    const uint32_t nNew = m_nPendingIp.exchange(0);
    if (nNew == 0 || !m_pQueue) return;
    std::string strError;
    if (int e = m_pQueue->SetLocalAddress(nNew, &strError)) {
        CKxStringW line = u"create error:";
        line += KxUtf8ToWide((strError.empty() ? std::string(strerror(-e)) : strError).c_str());
        WriteLogFileW(line.c_str(), m_strLogPlace.IsEmpty() ? nullptr : m_strLogPlace.c_str());
        KXLOG(" dis connect creat windrvert........................................................");
        if (m_fnDisconnect) m_fnDisconnect(1);
        return;
    }
    KXLOG("packet queue follows the local address %s", IpToString(nNew).c_str());
}

void CQelWinDivert::OnIpChange() {
    const uint32_t nBest = m_fnBestRouteIp ? m_fnBestRouteIp() : CqelRoute::GetInstance()->GetBestRouteIp();
    if (nBest == CLocalDnsInfo::GetInstance()->GetLocalIp().load()) return;
    if (m_fnRefresh)
        m_fnRefresh();
    else
        CLocalDnsInfo::GetInstance()->Refresh();
    const uint32_t nLocal = CLocalDnsInfo::GetInstance()->GetLocalIp().load();
    if (nLocal == 0) return;
    m_nPendingIp = nLocal;
    plat::Wake(m_nWake);
}

void CQelWinDivert::OnWriteTun() {
    std::list<CKxMemBuffer*> batch;
    std::vector<plat::InjectPacket> packets;
    while (!IsQuit()) {
        WaitWrite(KX_INFINITE);
        TakeWriteQueue(&batch);
        packets.clear();
        DivertWriteInputs in;
        in.nTunDns1 = m_nDns1.load();
        in.nTunDns2 = m_nDns2.load();
        CLocalDnsInfo* pLocal = CLocalDnsInfo::GetInstance();
        in.nLocalDns1 = pLocal->GetDns1().load();
        in.nLocalDns2 = pLocal->GetDns2().load();
        in.nRealLocal = pLocal->GetLocalIp().load();
        in.pOrigins = &m_origins;
        in.llNowMs = NowMs();
        for (CKxMemBuffer* pMem : batch) {
            if (IsQuit()) break;
            if (!pMem) continue;
            uint8_t* p = pMem->GetCurPtr();
            int nLen = 0;
            DivertWrite w = RewriteRelayPacket(p, pMem->GetRemaining(), in, &nLen);
            if (w == DivertWrite::Malformed) {
                if (m_logWriteMalformed.Due(in.llNowMs))
                    KXLOG("relay packet of %d bytes is no IPv4 packet: dropped (%llu so far): %s",
                          pMem->GetRemaining(), static_cast<unsigned long long>(m_logWriteMalformed.nCount),
                          BytesToHex(p, std::min(pMem->GetRemaining(), 48)).c_str());
                continue;
            }
            if (w == DivertWrite::UnknownDnsSource) {
                uint32_t s;
                memcpy(&s, p + 12, 4);
                KXLOG("dns error not find... %s:%d", IpToString(s).c_str(), kDnsPort);
            }
            packets.push_back({p, static_cast<size_t>(nLen)});
        }
        if (!packets.empty() && m_pInjector) {
            int r = m_pInjector->Send(packets.data(), packets.size());
            if (r < static_cast<int>(packets.size()) && m_logSend.Due(in.llNowMs)) {
                KXLOG("WinDivertSend error!!!len: %d!!%s", kDivertBufferSize - 13,
                      r < 0 ? strerror(-r) : "not every packet was sent");
            }
        }
        CKxMemPool::FreeMemList(batch);
    }
}

void CQelWinDivert::CloseTun() {
    SetQuit();
    plat::Wake(m_nWake);
    StopThreads(kDivertJoinMs);
    // The injector's sockets close once nobody can send on them.
    if (!IsWriterRunning() && !IsDeviceRunning()) m_pInjector.reset();
}

void CQelWinDivert::SetIpConfig(uint32_t nLocal, uint32_t nPeer) {
    m_nLocalIp = nLocal;
    m_nPeerIp = nPeer;
}

void CQelWinDivert::SetDhcpDNS(uint32_t nDns1, uint32_t nDns2) {
    m_nDns1 = nDns1;
    m_nDns2 = nDns2;
}
