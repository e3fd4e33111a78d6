// The DNS relay of the smart mode (see DnsTrans.h).
#include "tunnel/DnsTrans.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "kxLib/kxAdapterInfo.h"
#include "kxLib/kxAddr.h"
#include "kxLib/kxDns.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxMemPool.h"
#include "kxLib/kxText.h"
#include "plat/resolvers.h"
#include "plat/fd.h"
#include "plat/pktqueue.h"
#include "plat/socket.h"
#include "tunnel/DomainLists.h"
#include "tunnel/MyRouteTable.h"
#include "tunnel/QelRoute.h"
#include "tunnel/QelWinDivert.h"
#include "tunnel/SetDns.h"
#include "tunnel/VpnMain.h"

namespace {

constexpr int kDnsHeader = 12;
constexpr int kIpv4Header = 20;
constexpr int kUdpHeader = 8;
constexpr uint8_t kProtoUdp = 17;

uint16_t Be16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

sockaddr_in Endpoint(uint32_t nAddr, uint16_t nPortNet) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = nAddr;
    a.sin_port = nPortNet;
    return a;
}

const char* VerdictWord(int verdict) {
    return verdict == kDnsVerdictWhite ? "WHITE" : verdict == kDnsVerdictBlack ? "BLACK" : "NOT FIND";
}

bool IsLoopback(uint32_t nAddr) {
    return (ntohl(nAddr) >> 24) == 127;
}

// An address that is gone or unroutable: the socket must follow the new
// best route.
bool IsAddressError(long r) {
    return r == -EADDRNOTAVAIL || r == -ENODEV || r == -ENETUNREACH || r == -EINVAL;
}

DnsLocalSide SystemLocalSide() {
    CLocalDnsInfo* info = CLocalDnsInfo::GetInstance();
    info->Refresh();
    DnsLocalSide side;
    uint32_t nIp = 0;
    GetBestRouteAdapter(&nIp, &side.strIfName);
    side.nIp = info->GetLocalIp().load();
    side.nDns1 = info->GetDns1().load();
    side.nDns2 = info->GetDns2().load();
    return side;
}

}  // namespace

// ---- messages and packets ---------------------------------------------------

bool ReadDnsQuestion(const void* data, int length, DnsQuestion* q) {
    *q = DnsQuestion();
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (!p || length < kDnsHeader || Be16(p + 4) == 0) return false;
    int at = kDnsHeader;
    int wire = 0;
    while (true) {
        if (at >= length) return false;
        const int len = p[at];
        if (len == 0) break;
        // A question is written in full: a pointer (or a reserved label
        // type) is no name here.
        if (len > 63) return false;
        wire += len + 1;
        if (wire + 1 > 255 || at + 1 + len > length) return false;
        at += 1 + len;
    }
    if (at + 5 > length) return false;
    q->name = GetDnsQueryName(p, length, nullptr);
    memcpy(&q->id, p, 2);
    q->bResponse = (p[2] & 0x80) != 0;
    q->qtype = Be16(p + at + 1);
    q->qclass = Be16(p + at + 3);
    return !q->name.IsEmpty();
}

bool ReadIpv4Udp(const void* packet, int length, Ipv4Udp* out) {
    *out = Ipv4Udp();
    const unsigned char* p = static_cast<const unsigned char*>(packet);
    if (!p || length < kIpv4Header + kUdpHeader || (p[0] >> 4) != 4 || p[9] != kProtoUdp) return false;
    const int ihl = 4 * (p[0] & 0x0F);
    const int total = Be16(p + 2);
    // More fragments, or an offset: not a whole datagram.
    if ((Be16(p + 6) & 0x3FFF) != 0) return false;
    if (ihl < kIpv4Header || total > length || ihl + kUdpHeader > total) return false;
    const unsigned char* u = p + ihl;
    const int udpLength = Be16(u + 4);
    if (udpLength < kUdpHeader || ihl + udpLength > total) return false;
    out->payload = u + kUdpHeader;
    out->length = udpLength - kUdpHeader;
    out->source.sin_family = out->dest.sin_family = AF_INET;
    memcpy(&out->source.sin_addr.s_addr, p + 12, 4);
    memcpy(&out->dest.sin_addr.s_addr, p + 16, 4);
    memcpy(&out->source.sin_port, u, 2);
    memcpy(&out->dest.sin_port, u + 2, 2);
    return true;
}

int DecideDnsReply(int verdict, bool bRecvNode, const std::vector<uint32_t>& addrs,
                   const std::function<bool(uint32_t)>& isHome) {
    if (verdict == kDnsVerdictBlack) return bRecvNode ? 1 : 0;
    if (verdict == kDnsVerdictWhite) return bRecvNode ? 0 : 1;
    if (addrs.empty()) return 1;
    const bool bHome = isHome && isHome(addrs[0]);
    return bRecvNode ? (bHome ? 0 : 1) : (bHome ? 1 : 0);
}

// ---- pending table ----------------------------------------------------------

bool CDnsPendingTable::Add(const CKxStringA& name, const PendingDnsEntry& entry) {
    CAutoLock lock(&m_lock);
    if (m_nCount >= m_nMax) return false;
    m_map[std::string(name.c_str(), static_cast<size_t>(name.GetLength()))].push_back(entry);
    ++m_nCount;
    return true;
}

bool CDnsPendingTable::Match(const DnsQuestion& q, const sockaddr_in& from, PendingDnsEntry* out) {
    CAutoLock lock(&m_lock);
    auto it = m_map.find(std::string(q.name.c_str(), static_cast<size_t>(q.name.GetLength())));
    if (it == m_map.end()) return false;
    std::deque<PendingDnsEntry>& list = it->second;
    for (auto e = list.begin(); e != list.end(); ++e) {
        if (e->id != q.id || e->qtype != q.qtype || e->qclass != q.qclass || !SameEndpoint(e->sentTo, from))
            continue;
        if (out) *out = *e;
        list.erase(e);
        --m_nCount;
        if (list.empty()) m_map.erase(it);
        return true;
    }
    return false;
}

void CDnsPendingTable::Expire(int64_t llNow) {
    CAutoLock lock(&m_lock);
    if (m_nCount == 0) return;
    for (auto it = m_map.begin(); it != m_map.end();) {
        std::deque<PendingDnsEntry>& list = it->second;
        for (auto e = list.begin(); e != list.end();) {
            if (llNow - e->time > kDnsPendingMaxAgeMs) {
                e = list.erase(e);
                --m_nCount;
            } else {
                ++e;
            }
        }
        it = list.empty() ? m_map.erase(it) : std::next(it);
    }
}

size_t CDnsPendingTable::Size() {
    CAutoLock lock(&m_lock);
    return m_nCount;
}

// ---- the relay --------------------------------------------------------------

// The local socket; senders hold it by reference, so a rebuild never lets a
// send reach a reused descriptor number.
struct CDnsTrans::Socket {
    int fd = -1;
    uint16_t nPort = kDnsTransNoPort;  // network order
    uint32_t nIp = 0;
    ~Socket() {
        if (fd >= 0) plat::CloseSocket(fd);
    }
};

namespace {

// The tunnel core of the process as the relay's host.
class CVpnMainDnsHost : public IDnsTransHost {
public:
    int GetTunDnsIndex(uint32_t nAddr) override {
        CVpnMain* m = CVpnMain::m_pInstance.load();
        return m ? m->GetTunDnsIndex(nAddr) : 0;
    }
    bool IsLocalJudged() override {
        CVpnMain* m = CVpnMain::m_pInstance.load();
        if (!m) return false;
        return m->m_bDrivertMode ? m->m_bSmart != 0 : (m->m_bSmart != 0 || m->m_bDisabelWin10Dns != 0);
    }
    void InjectToTun(CKxMemBuffer* pMem) override {
        CVpnMain* m = CVpnMain::m_pInstance.load();
        if (m) {
            m->InjectToTun(pMem);
        } else {
            CKxMemPool::FreeMem(pMem);
        }
    }
    // The capture meets local replies where it meets the relay's: in the
    // core's DNS steps.
    int WriteDnsReturn(const CKxStringA& name, const void* pReply, int nLength) override {
        return GetDnsTransSteps()->WriteDnsReturn(name, static_cast<const uint8_t*>(pReply), nLength);
    }
};

std::atomic<CDnsTrans*> g_pDnsTrans{nullptr};

}  // namespace

CDnsTrans* CDnsTrans::GetInstance() {
    static CDnsTrans* const instance = [] {
        // Never freed, like the relay: its thread may outlive every static.
        DnsTransOptions o;
        o.pHost = new CVpnMainDnsHost();
        CDnsTrans* p = new CDnsTrans(o);
        g_pDnsTrans = p;
        return p;
    }();
    return instance;
}

CDnsTrans* CDnsTrans::IfCreated() {
    return g_pDnsTrans.load();
}

CDnsTrans::CDnsTrans(DnsTransOptions options) : m_options(std::move(options)) {
    if (plat::OpenWake(&m_fdWake) != 0) m_fdWake = -1;
}

CDnsTrans::~CDnsTrans() {
    Stop();
    if (m_fdWake >= 0) plat::CloseFd(m_fdWake);
}

void CDnsTrans::LoadDomainLists() {
    if (!m_bStarted.load()) {
        LoadMemResource(m_blackList, MEM_BLACK_LIST);
        LoadMemResource(m_whiteList, MEM_WHITE_LIST);
    }
    StartRelay();
}

void CDnsTrans::SetDomainLists(const CKxMemBuffer& black, const CKxMemBuffer& white) {
    if (m_bStarted.load()) return;
    m_blackList.Alloc(black.GetSize());
    m_blackList.Write(black.GetData(), black.GetSize());
    m_blackList.Rewind();
    m_whiteList.Alloc(white.GetSize());
    m_whiteList.Write(white.GetData(), white.GetSize());
    m_whiteList.Rewind();
}

bool CDnsTrans::StartRelay() {
    bool expected = false;
    if (!m_bStarted.compare_exchange_strong(expected, true)) return IsRunning();
    m_bStop = false;
    return Start();
}

void CDnsTrans::Stop() {
    m_bStop = true;
    if (m_fdWake >= 0) plat::Wake(m_fdWake);
    WaitOrTerminate(KX_INFINITE);
    std::shared_ptr<Socket> old;
    {
        CAutoLock lock(this);
        old.swap(m_pSocket);
    }
    m_nLocalPort = kDnsTransNoPort;
}

bool CDnsTrans::IsStopping() const {
    return m_bStop.load() || GetGlobalThreadQuit().IsQuit();
}

int64_t CDnsTrans::Now() const {
    return m_options.fnClock ? m_options.fnClock() : NowMs();
}

bool CDnsTrans::IsHome(uint32_t nIp) const {
    if (m_options.fnIsHome) return m_options.fnIsHome(nIp);
    return CMyRouteTable::GetInstance()->GetIpStatus(nIp) == IP_STATU_LOCAL;
}

std::shared_ptr<CDnsTrans::Socket> CDnsTrans::HoldSocket() {
    CAutoLock lock(this);
    return m_pSocket;
}

void CDnsTrans::RequestRefresh() {
    m_bRefresh = true;
    if (m_fdWake >= 0) plat::Wake(m_fdWake);
}

int CDnsTrans::IsSendDnsPackToNode(const unsigned char* pPacket, int nLength) {
    Ipv4Udp udp;
    if (!ReadIpv4Udp(pPacket, nLength, &udp) || udp.dest.sin_port != htons(kDnsServerPort)) return 1;
    DnsQuestion q;
    if (!ReadDnsQuestion(udp.payload, udp.length, &q) || q.bResponse) {
        KXLOG("get from dns domain is empty... %s",
              BytesToHex(udp.payload, udp.length < 512 ? udp.length : 512).c_str());
        return 1;
    }
    const int verdict =
        CheckDomainLists(m_blackList.GetSize() ? m_blackList.GetData() : nullptr,
                         m_whiteList.GetSize() ? m_whiteList.GetData() : nullptr, q.name.c_str());
    KXLOG("domain[%s] is return:%d [%s] server:%s", q.name.c_str(), verdict, VerdictWord(verdict),
          IpToString(udp.dest.sin_addr.s_addr).c_str());
    if (verdict == kDnsVerdictBlack) return 1;

    PendingDnsEntry e;
    e.origSource = udp.source;
    e.origDest = udp.dest;
    uint32_t nTo = udp.dest.sin_addr.s_addr;
    const int idx = m_options.pHost ? m_options.pHost->GetTunDnsIndex(nTo) : 0;
    if (idx == 1) nTo = m_nLocalDns1.load();
    if (idx == 2) nTo = m_nLocalDns2.load();
    e.sentTo = Endpoint(nTo, htons(m_options.nResolverPort));
    e.time = Now();
    e.id = q.id;
    e.qtype = q.qtype;
    e.qclass = q.qclass;

    // Without a local copy the query takes the relay path, white ones too,
    // and their relay replies pass.
    auto relayOnly = [&](const char* why) {
        if (verdict == kDnsVerdictWhite) {
            PendingDnsEntry mark = e;
            mark.sentTo = sockaddr_in{};
            m_whiteRelayed.Add(q.name, mark);
        }
        if (why) {
            const int64_t now = Now();
            int64_t last = m_llFullLogMs.load();
            if (now - last >= 1000 && m_llFullLogMs.compare_exchange_strong(last, now))
                KXLOG("domain[%s] no local copy: %s", q.name.c_str(), why);
        }
        return 1;
    };
    if (nTo == 0) return relayOnly("no local DNS server");
    std::shared_ptr<Socket> sock = HoldSocket();
    if (!sock) return relayOnly("no local socket");
    if (!m_pending.Add(q.name, e)) return relayOnly("the pending table is full");
    const long r = plat::SendTo(sock->fd, udp.payload, static_cast<size_t>(udp.length), e.sentTo, true);
    if (r < 0) {
        m_pending.Match(q, e.sentTo, nullptr);
        if (IsAddressError(r)) RequestRefresh();
        return relayOnly(strerror(static_cast<int>(-r)));
    }
    return verdict == kDnsVerdictWhite ? 0 : 1;
}

int CDnsTrans::IsSendDnsToTun(int bRecvNode, CKxStringA& nameOut, const void* pMessage, int nLength,
                              const sockaddr_in& from) {
    if (!bRecvNode && m_options.pHost && !m_options.pHost->IsLocalJudged()) return 1;
    nameOut = GetDnsQueryName(pMessage, nLength, nullptr);
    if (nameOut.IsEmpty()) {
        KXLOG("get from dns domain is empty... %s",
              BytesToHex(pMessage, nLength > 0 ? (nLength < 512 ? nLength : 512) : 0).c_str());
        return 1;
    }
    const int verdict =
        CheckDomainLists(m_blackList.GetSize() ? m_blackList.GetData() : nullptr,
                         m_whiteList.GetSize() ? m_whiteList.GetData() : nullptr, nameOut.c_str());
    KXLOG("bRecvNode[%d] domain[%s] is return:%d [%s]", bRecvNode, nameOut.c_str(), verdict,
          VerdictWord(verdict));
    if (bRecvNode && verdict == kDnsVerdictWhite) {
        // A white name asked of the relay because no local copy could go.
        DnsQuestion q;
        if (ReadDnsQuestion(pMessage, nLength, &q) && m_whiteRelayed.Match(q, sockaddr_in{}, nullptr))
            return 1;
    }
    std::vector<uint32_t> addrs;
    if (!ParseDnsResponse(pMessage, nLength, addrs)) addrs.clear();
    const int r = DecideDnsReply(verdict, bRecvNode != 0, addrs, [this](uint32_t ip) { return IsHome(ip); });
    if (verdict == kDnsVerdictNone) {
        if (addrs.empty()) {
            KXLOG("bRecvNode[%d] domain[%s] is not get the ip ", bRecvNode, nameOut.c_str());
        } else if (bRecvNode && r == 0) {
            KXLOG("bRecvNode[%d] domain[%s] is china ip [%s]", bRecvNode, nameOut.c_str(),
                  IpToString(addrs[0]).c_str());
        } else if (!bRecvNode && r == 0) {
            KXLOG("bRecvNode[%d] domain[%s] is not china ip [%s]", bRecvNode, nameOut.c_str(),
                  IpToString(addrs[0]).c_str());
        }
    }
    return r;
}

void CDnsTrans::ExpirePendingDns() {
    const int64_t now = Now();
    m_pending.Expire(now);
    m_whiteRelayed.Expire(now);
}

void CDnsTrans::OnLocalReply(const void* pMessage, int nLength, const sockaddr_in& from) {
    if (nLength <= 0) return;
    DnsQuestion q;
    // Only answers to a question of ours are looked at.
    if (!ReadDnsQuestion(pMessage, nLength, &q) || !q.bResponse) return;
    CKxStringA name;
    const int r = IsSendDnsToTun(0, name, pMessage, nLength, from);
    PendingDnsEntry e;
    if (!m_pending.Match(q, from, &e)) {
        KXLOG("domain[%s] reply from %s:%d matches no query", q.name.c_str(),
              IpToString(from.sin_addr.s_addr).c_str(), ntohs(from.sin_port));
        return;
    }
    if (r != 1) return;
    IDnsTransHost* host = m_options.pHost;
    if (!host) return;
    host->WriteDnsReturn(name, pMessage, nLength);
    CKxMemBuffer* pMem = CKxMemPool::NewMem(nLength + 128);
    if (!pMem) return;
    if (!BuildUdpPacket(pMem, e.origSource, e.origDest, pMessage, nLength)) {
        CKxMemPool::FreeMem(pMem);
        return;
    }
    host->InjectToTun(pMem);
}

void CDnsTrans::Rebuild() {
    {
        std::shared_ptr<Socket> old;
        CAutoLock lock(this);
        old.swap(m_pSocket);
    }
    m_nLocalPort = kDnsTransNoPort;
    const DnsLocalSide side = m_options.fnLocalSide ? m_options.fnLocalSide() : SystemLocalSide();
    m_nLocalDns1 = side.nDns1;
    m_nLocalDns2 = side.nDns2;
    const std::string ip = IpToString(side.nIp);

    auto open = [&](uint16_t nPort, int* pErr) -> std::shared_ptr<Socket> {
        auto s = std::make_shared<Socket>();
        int r = plat::OpenSocket(AF_INET, SOCK_DGRAM, 0, &s->fd);
        if (r == 0) {
            plat::SetIntOption(s->fd, SOL_SOCKET, SO_RCVBUF, 65536);
            plat::SetIntOption(s->fd, SOL_SOCKET, SO_SNDBUF, 65536);
            // Its queries pass the packet-filter device's chain.
            static std::atomic<bool> s_bMarkLogged{false};
            if (int e = plat::SetSocketMark(s->fd, plat::kPacketMark); e && !s_bMarkLogged.exchange(true))
                KXLOG("DNS relay socket stays unmarked: SO_MARK %s", strerror(-e));
            r = plat::Bind(s->fd, Endpoint(side.nIp, htons(nPort)));
        }
        *pErr = r;
        return r == 0 ? s : nullptr;
    };
    std::shared_ptr<Socket> sock;
    int err = 0;
    for (int i = 0; i < m_options.nPortCount && !sock && !IsStopping(); ++i) {
        const int port = m_options.nFirstPort + i;
        if (port > 65535) break;
        sock = open(static_cast<uint16_t>(port), &err);
        if (!sock) KXLOG("create udp local error. %s:%d %s", ip.c_str(), port, strerror(-err));
    }
    if (!sock) {
        sock = open(0, &err);
        if (!sock) {
            KXLOG("create udp local error. %s:%d %s", ip.c_str(), 0, strerror(-err));
            return;
        }
        sockaddr_in bound{};
        plat::LocalAddress(sock->fd, &bound);
        KXLOG("create udp local 0 port ok. result:%s:%d", ip.c_str(), ntohs(bound.sin_port));
    }
    sockaddr_in bound{};
    plat::LocalAddress(sock->fd, &bound);
    sock->nPort = bound.sin_port;
    sock->nIp = side.nIp;
    // The interface decides the path: with the address alone a copy to a
    // server under the tunnel's routes would enter the tunnel. A stub on
    // loopback is reached without it.
    const bool bLoopback =
        (side.nDns1 == 0 || IsLoopback(side.nDns1)) && (side.nDns2 == 0 || IsLoopback(side.nDns2));
    if (!side.strIfName.empty() && !bLoopback) {
        int r = plat::BindToDevice(sock->fd, side.strIfName.c_str());
        if (r != 0)
            KXLOG("the DNS socket cannot be bound to %s (needs CAP_NET_RAW): %s", side.strIfName.c_str(),
                  strerror(-r));
    }
    {
        CAutoLock lock(this);
        m_pSocket = sock;
    }
    m_nLocalPort = sock->nPort;
}

void CDnsTrans::OnThread() {
    std::vector<unsigned char> buf(kDnsTransRecvBytes);
    while (!IsStopping()) {
        if (m_bRefresh.exchange(false) || !HoldSocket()) {
            Rebuild();
            if (!HoldSocket()) {
                // No port at all: the next round after a pause.
                const int fds[1] = {m_fdWake};
                if (plat::WaitAnyReadable(fds, 1, kDnsTransRetryMs) == 0) plat::DrainWake(m_fdWake);
                continue;
            }
        }
        std::shared_ptr<Socket> sock = HoldSocket();
        if (!sock) continue;
        const int fds[2] = {sock->fd, m_fdWake};
        const int ready = plat::WaitAnyReadable(fds, 2, kDnsTransPollMs);
        if (ready == 1) {
            plat::DrainWake(m_fdWake);
            continue;
        }
        if (ready != 0) continue;
        // Every datagram waiting is read before the next wait.
        for (int n = 0; n < 64; ++n) {
            sockaddr_in from{};
            const long r = plat::RecvFrom(sock->fd, buf.data(), buf.size(), &from, true);
            if (r == -EAGAIN || r == -EWOULDBLOCK) break;
            if (r < 0) {
                KXLOG("the DNS socket fails: %s; it is made anew", strerror(static_cast<int>(-r)));
                m_bRefresh = true;
                break;
            }
            // An empty datagram is nothing: no socket is given up for it.
            if (r > 0) OnLocalReply(buf.data(), static_cast<int>(r), from);
        }
    }
}

// ---- companions -------------------------------------------------------------

int CVpnMain::GetTunDnsIndex(uint32_t nAddr) {
    return m_pTun ? TunDnsIndex(m_pTun->GetDns1(), m_pTun->GetDns2(), nAddr) : 0;
}

namespace {

// The relay's two decisions as the tunnel core's DNS steps.
class CDnsTransSteps : public IVpnDnsSteps {
public:
    int32_t IsSendDnsPackToNode(const uint8_t* pPacket, int nLen) override {
        return CDnsTrans::GetInstance()->IsSendDnsPackToNode(pPacket, nLen);
    }
    int32_t IsSendDnsToTun(int32_t bRecvNode, CKxStringA* pName, const uint8_t* pDns, int nLen,
                           const sockaddr_in& from) override {
        CKxStringA name;
        const int32_t r = CDnsTrans::GetInstance()->IsSendDnsToTun(bRecvNode, name, pDns, nLen, from);
        if (pName) *pName = name;
        return r;
    }
    // The capture of the system's DNS queries, when it runs.
    bool IsDnsCaptureActive() override {
        return CQelWinDivert::WriteDnsReturn(CKxStringA(), nullptr, 0) == 1;
    }
    int32_t WriteDnsReturn(const CKxStringA& strName, const uint8_t* pDns, int nLen) override {
        return CQelWinDivert::WriteDnsReturn(strName, pDns, nLen);
    }
};

}  // namespace

IVpnDnsSteps* GetDnsTransSteps() {
    static CDnsTransSteps* const steps = new CDnsTransSteps();
    return steps;
}

void CLocalDnsInfo::Refresh() {
    // The servers are found first and stored after: threads refresh at
    // once (the device as it opens, the DNS relay as it starts), and a
    // reader must never meet a cleared server in between.
    const uint32_t nIp = CqelRoute::GetInstance()->GetBestRouteIp();
    m_nLocalIp = nIp;
    uint32_t nDns1 = 0, nDns2 = 0;
    if (nIp != 0) GetAdapterDnsServers(nIp, nDns1, nDns2);
    // The machine has one resolver list: an adapter the list of adapters
    // leaves out (Wi-Fi) uses it too.
    if (nDns1 == 0 && nIp != 0) {
        plat::SystemResolvers sys;
        if (plat::ReadSystemResolvers(&sys) == 0 && !sys.v4.empty()) {
            nDns1 = HostToIp(sys.v4[0].c_str());
            nDns2 = sys.v4.size() > 1 ? HostToIp(sys.v4[1].c_str()) : nDns1;
        }
    }
    m_nDns1 = nDns1;
    m_nDns2 = nDns2;
}

int TunDnsIndex(uint32_t nDns1, uint32_t nDns2, uint32_t nAddr) {
    if (nAddr != 0 && nAddr == nDns1) return 1;
    if (nAddr != 0 && nAddr == nDns2) return 2;
    return 0;
}

bool IsWinVersionOrLater(uint32_t nMajor, uint32_t nMinor, uint16_t nServicePackMajor) {
    if (nMajor != 10) return nMajor < 10;
    if (nMinor != 0) return false;
    return nServicePackMajor == 0;
}

bool IsWin10OrLater() {
    return IsWinVersionOrLater(10, 0, 0);
}
