// The capture of the system's DNS queries (see DnsCapture.h).
#include "tunnel/DnsCapture.h"

#include <cstring>
#include <vector>

#include "kxLib/kxAddr.h"
#include "kxLib/kxDns.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxText.h"
#include "plat/fd.h"
#include "plat/socket.h"
#include "service/ClientInfo.h"
#include "tunnel/QelRoute.h"
#include "tunnel/QelWinDivert.h"
#include "tunnel/SetDns.h"
#include "tunnel/VpnMain.h"

namespace {

constexpr int kDnsHeader = 12;
constexpr int kIp6Header = 40;
constexpr int kUdpHeader = 8;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint16_t kAnswerFlags = 0x8180;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIn = 1;

uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The UDP datagram of a packet of either version.
struct UdpView {
    const uint8_t* payload = nullptr;
    int length = 0;
    DnsSockAddr source{};
    DnsSockAddr dest{};
};

// An IPv6 packet with a fixed header, next header UDP, whose payload length
// and UDP length lie inside the bytes given.
bool ReadIpv6Udp(const uint8_t* p, int n, UdpView* out) {
    if (n < kIp6Header + kUdpHeader || (p[0] >> 4) != 6 || p[6] != kProtoUdp) return false;
    const int payload = Be16(p + 4);
    if (payload < kUdpHeader || kIp6Header + payload > n) return false;
    const uint8_t* u = p + kIp6Header;
    const int udpLength = Be16(u + 4);
    if (udpLength < kUdpHeader || udpLength > payload) return false;
    uint16_t sport, dport;
    memcpy(&sport, u, 2);
    memcpy(&dport, u + 2, 2);
    MakeSockAddr6(&out->source.v6, p + 8, sport);
    MakeSockAddr6(&out->dest.v6, p + 24, dport);
    out->payload = u + kUdpHeader;
    out->length = udpLength - kUdpHeader;
    return true;
}

bool ReadUdp(const uint8_t* p, int n, UdpView* out) {
    *out = UdpView();
    if (!p || n < 1) return false;
    if ((p[0] >> 4) == 6) return ReadIpv6Udp(p, n, out);
    Ipv4Udp v4;
    if (!ReadIpv4Udp(p, n, &v4)) return false;
    out->payload = v4.payload;
    out->length = v4.length;
    out->source.v4 = v4.source;
    out->dest.v4 = v4.dest;
    return true;
}

// The log line of a packet that is no UDP datagram: its ends, the ports
// taken from a TCP header when there is one.
void LogNotUdp(const uint8_t* p, int n) {
    CKxStringA src, dst;
    int sport = 0, dport = 0;
    const uint8_t* t = nullptr;
    int left = 0;
    if (n >= kIp6Header && (p[0] >> 4) == 6) {
        src = Ipv6ToString(p + 8);
        dst = Ipv6ToString(p + 24);
        if (p[6] == kProtoTcp) {
            t = p + kIp6Header;
            left = n - kIp6Header;
        }
    } else if (n >= 20 && (p[0] >> 4) == 4) {
        uint32_t s, d;
        memcpy(&s, p + 12, 4);
        memcpy(&d, p + 16, 4);
        src = IpToString(s).c_str();
        dst = IpToString(d).c_str();
        const int ihl = 4 * (p[0] & 0x0F);
        if (p[9] == kProtoTcp && ihl >= 20 && ihl <= n) {
            t = p + ihl;
            left = n - ihl;
        }
    }
    if (t && left >= 4) {
        sport = Be16(t);
        dport = Be16(t + 2);
    }
    KXLOG("error ****************  %s %d => %s %d", src.c_str(), sport, dst.c_str(), dport);
}

}  // namespace

DnsCaptureVerdict ReadCapturedQuery(const uint8_t* p, int n, const DnsCapturePacketInfo& info, bool bSmart,
                                    uint16_t nRelayPort, int64_t llNow, CapturedDnsQuery* pQuery,
                                    DnsQuestion* pQuestion) {
    UdpView udp;
    if (!ReadUdp(p, n, &udp)) {
        if (p && n > 0) LogNotUdp(p, n);
        return DnsCaptureVerdict::kDrop;
    }
    const uint16_t sport =
        udp.source.sa.sa_family == AF_INET6 ? udp.source.v6.sin6_port : udp.source.v4.sin_port;
    if (bSmart && nRelayPort != kDnsTransNoPort && sport == nRelayPort) return DnsCaptureVerdict::kPass;

    DnsQuestion q;
    // A name with a NUL byte in it could never be matched: the texts it is
    // compared with end there.
    if (udp.length < kDnsHeader || !ReadDnsQuestion(udp.payload, udp.length, &q) || q.bResponse ||
        Be16(udp.payload + 4) != 1 || strlen(q.name.c_str()) != static_cast<size_t>(q.name.GetLength())) {
        KXLOG("a captured DNS query of %d bytes that does not read as one is dropped: %s", udp.length,
              BytesToHex(udp.payload, udp.length < 64 ? udp.length : 64).c_str());
        return DnsCaptureVerdict::kDrop;
    }
    CapturedDnsQuery e;
    e.server = udp.dest;
    e.client = udp.source;
    e.time = llNow;
    e.id = q.id;
    e.addr = info;
    if (pQuery) *pQuery = e;
    if (pQuestion) *pQuestion = q;
    return DnsCaptureVerdict::kHold;
}

// ---- the table ----------------------------------------------------------

std::string CDnsCaptureTable::Key(const CKxStringA& name, uint16_t qtype, uint16_t qclass) {
    std::string k(name.c_str(), static_cast<size_t>(name.GetLength()));
    // A held name has no NUL byte (ReadCapturedQuery refuses one), so the
    // type and class after one cannot run into another name.
    k.push_back('\0');
    k.push_back(static_cast<char>(qtype >> 8));
    k.push_back(static_cast<char>(qtype));
    k.push_back(static_cast<char>(qclass >> 8));
    k.push_back(static_cast<char>(qclass));
    return k;
}

void CDnsCaptureTable::Hold(const DnsQuestion& q, const CapturedDnsQuery& entry, int64_t llNow) {
    CAutoLock lock(&m_lock);
    m_map[Key(q.name, q.qtype, q.qclass)].push_back(entry);
    if (m_nCounter++ % kDnsCaptureExpiryEvery == 0) {
        m_nCounter = 1;
        ExpireLocked(llNow);
    }
}

std::list<CapturedDnsQuery> CDnsCaptureTable::Take(const CKxStringA& name, uint16_t qtype, uint16_t qclass) {
    std::list<CapturedDnsQuery> out;
    CAutoLock lock(&m_lock);
    auto it = m_map.find(Key(name, qtype, qclass));
    if (it == m_map.end()) return out;
    out.swap(it->second);
    m_map.erase(it);
    return out;
}

void CDnsCaptureTable::Expire(int64_t llNow) {
    CAutoLock lock(&m_lock);
    ExpireLocked(llNow);
}

void CDnsCaptureTable::ExpireLocked(int64_t llNow) {
    for (auto it = m_map.begin(); it != m_map.end();) {
        std::list<CapturedDnsQuery>& l = it->second;
        while (!l.empty() && llNow - l.front().time >= kDnsCaptureMaxAgeMs) l.pop_front();
        if (l.empty())
            it = m_map.erase(it);
        else
            ++it;
    }
}

size_t CDnsCaptureTable::Size() {
    CAutoLock lock(&m_lock);
    size_t n = 0;
    for (const auto& kv : m_map) n += kv.second.size();
    return n;
}

int32_t CDnsCaptureTable::Counter() {
    CAutoLock lock(&m_lock);
    return m_nCounter;
}

// ---- building answers -----------------------------------------------------

bool BuildDnsAnswer(CKxMemBuffer* buffer, uint16_t id, const char* name, uint32_t address) {
    // The question part is a query's: BuildDnsQuery checks the name.
    CKxMemBuffer query;
    if (!buffer || !BuildDnsQuery(&query, id, name)) {
        if (buffer) buffer->SetSize(0);
        return false;
    }
    const int nameWire = query.GetSize() - kDnsHeader - 4;  // labels and end byte
    const int n = static_cast<int>(strlen(name)) + 34;
    if (!buffer->SetSizePos(n, 0)) return false;
    buffer->Write(&id, 2);
    buffer->WriteU16BE(kAnswerFlags);
    buffer->WriteU16BE(1);
    buffer->WriteU16BE(1);
    buffer->WriteU16BE(0);
    buffer->WriteU16BE(0);
    buffer->Write(query.GetData() + kDnsHeader, nameWire);
    buffer->WriteU16BE(kTypeA);
    buffer->WriteU16BE(kClassIn);
    buffer->WriteU16BE(0xC000 | kDnsHeader);
    buffer->WriteU16BE(kTypeA);
    buffer->WriteU16BE(kClassIn);
    buffer->WriteU32BE(kDnsCaptureAnswerTtl);
    buffer->WriteU16BE(4);
    buffer->Write(&address, 4);
    buffer->Rewind();
    return true;
}

bool BuildUdp6Packet(CKxMemBuffer* buffer, const sockaddr_in6& to, const sockaddr_in6& from,
                     const void* payload, int n) {
    if (!buffer) return false;
    if (n < 0 || n > 65535 - kUdpHeader || (n > 0 && !payload)) {
        buffer->SetSize(0);
        return false;
    }
    if (!buffer->SetSizePos(n + kIp6Header + kUdpHeader, 0)) return false;
    const uint16_t len = static_cast<uint16_t>(n + kUdpHeader);
    buffer->WriteU8(0x60);
    buffer->WriteU8(0);
    buffer->WriteU16BE(0);
    buffer->WriteU16BE(len);
    buffer->WriteU8(kProtoUdp);
    buffer->WriteU8(255);
    buffer->Write(&from.sin6_addr, 16);
    buffer->Write(&to.sin6_addr, 16);
    buffer->Write(&from.sin6_port, 2);
    buffer->Write(&to.sin6_port, 2);
    buffer->WriteU16BE(len);
    buffer->WriteU16BE(0);
    buffer->Write(payload, n);
    buffer->Rewind();
    return true;
}

void MakeSockAddr6(sockaddr_in6* out, const uint8_t address[16], uint16_t portNet) {
    memset(out, 0, sizeof *out);
    out->sin6_family = AF_INET6;
    out->sin6_port = portNet;
    memcpy(&out->sin6_addr, address, 16);
}

CKxStringA Ipv6ToString(const uint8_t address[16]) {
    char text[64];
    if (plat::IPv6Text(address, text, sizeof text) != 0) return CKxStringA();
    return CKxStringA(text);
}

// ---- the capture ----------------------------------------------------------

CDnsCapture::CDnsCapture(IDnsCaptureHost* pHost, DnsCaptureIo io) : m_pHost(pHost), m_io(std::move(io)) {
    if (!m_io.fnOpenQueue) {
        m_io.fnOpenQueue = [](uint32_t nLocalIp, std::unique_ptr<plat::PacketQueue>* pOut,
                              std::string* pWhy) {
            return plat::OpenPacketQueue(plat::DnsCaptureSetup(), nLocalIp, pOut, pWhy);
        };
    }
    if (!m_io.fnOpenInjector) {
        m_io.fnOpenInjector = [](std::shared_ptr<plat::PacketInjector>* pOut) {
            return plat::OpenPacketInjector(plat::kPacketMark, pOut);
        };
    }
    if (plat::OpenWake(&m_fdWake) != 0) m_fdWake = -1;
}

CDnsCapture::~CDnsCapture() {
    Stop();
    if (m_fdWake >= 0) plat::CloseFd(m_fdWake);
}

bool CDnsCapture::Start(uint32_t nTunnelIp) {
    CAutoLock lock(&m_lock);
    if (m_bStarted || m_bStop.load()) return false;
    m_bStarted = true;
    m_nTunnelIp = nTunnelIp;
    if (!CKxThreadEx::Start()) {
        KXLOG("the DNS capture's thread cannot be started");
        return false;
    }
    return true;
}

void CDnsCapture::Stop() {
    {
        CAutoLock lock(&m_lock);
        m_bStop = true;
    }
    if (m_fdWake >= 0) plat::Wake(m_fdWake);
    WaitOrTerminate(KX_INFINITE);
}

bool CDnsCapture::IsOpen() {
    return m_bOpen.load();
}

bool CDnsCapture::IsQuitting() const {
    return m_bStop.load() || GetGlobalThreadQuit().IsQuit();
}

void CDnsCapture::OnThread() {
    uint32_t nIp;
    {
        CAutoLock lock(&m_lock);
        nIp = m_nTunnelIp;
    }
    ThreadDisableWin10DefDns(nIp);
}

void CDnsCapture::IdleUntilQuit() {
    while (!IsQuitting()) {
        const int fds[1] = {m_fdWake};
        if (plat::WaitAnyReadable(fds, 1, kDnsCaptureIdleStepMs) == 0) plat::DrainWake(m_fdWake);
    }
}

void CDnsCapture::ThreadDisableWin10DefDns(uint32_t nTunnelIp) {
    if (!IsWin10OrLater()) return;
    // A start that lost the race with the shutdown changes nothing: the
    // settings may have been put back already.
    if (IsQuitting()) return;
    m_pHost->SaveAndDisableIpv6Binding();
    // The process-wide quit flag is left as it is: clearing it here would
    // undo a shutdown that began meanwhile.
    const uint32_t nLocal = m_pHost->GetBestRouteIp();
    std::string why;
    std::unique_ptr<plat::PacketQueue> queue;
    std::shared_ptr<plat::PacketInjector> injector;
    int r = m_io.fnOpenQueue(nLocal, &queue, &why);
    if (r == 0 && !queue) r = -EIO;
    if (r == 0) {
        r = m_io.fnOpenInjector(&injector);
        if (r == 0 && !injector) r = -EIO;
        if (r != 0) {
            why = std::string("the injector: ") + strerror(-r);
            queue->Close();
            queue.reset();
        }
    }
    const bool bSmart = m_pHost->IsSmart();
    if (r != 0) {
        KXLOG("*******************Error************************\r\n\t\t\tWinDivertOpen error. %s\r\n",
              why.c_str());
        uint32_t addrs[4];
        for (int i = 0; i < 4; ++i) {
            addrs[i] = m_pHost->GetLocalIp(i);
            if (addrs[i] == nTunnelIp) addrs[i] = 0;
        }
        m_pHost->SetDnsToNoUse(addrs);
        IdleUntilQuit();
        return;
    }
    if (!injector->Marked()) KXLOG("the DNS capture's answers go unmarked (CAP_NET_ADMIN missing)");
    KXLOG("the DNS capture holds the queries from %s (smart %d)", IpToString(nLocal).c_str(), bSmart ? 1 : 0);
    {
        CAutoLock lock(&m_lock);
        m_pInjector = injector;
    }
    injector.reset();
    m_bOpen = true;

    std::vector<plat::QueuedPacket> packets;
    std::vector<plat::PacketVerdict> verdicts;
    int64_t llErrorLogMs = 0;
    while (!IsQuitting()) {
        r = queue->Receive(kDnsCaptureIdleStepMs, m_fdWake, &packets);
        if (r == -ECANCELED) {
            plat::DrainWake(m_fdWake);
            continue;
        }
        if (r == -ETIMEDOUT) continue;
        if (r < 0) {
            const int64_t now = m_pHost->NowMs();
            if (now - llErrorLogMs >= 1000) {
                llErrorLogMs = now;
                KXLOG("read return error. %s", strerror(-r));
            }
            // A queue that keeps failing must not spin the thread.
            if (r != -ENOBUFS) {
                const int wake[1] = {m_fdWake};
                if (plat::WaitAnyReadable(wake, 1, 10) == 0) plat::DrainWake(m_fdWake);
            }
            continue;
        }
        const uint16_t nRelayPort = m_pHost->GetDnsRelayPort();
        verdicts.clear();
        for (const plat::QueuedPacket& p : packets)
            verdicts.push_back({p.id, OnQueuedPacket(p, bSmart, nRelayPort)});
        if (!verdicts.empty()) {
            r = queue->SetVerdicts(verdicts.data(), verdicts.size());
            if (r != 0)
                KXLOG("WinDivertSend error!!!len: %d!!%s", static_cast<int>(verdicts.size()), strerror(-r));
        }
    }

    // Answers under way keep their own hold of the injector; its sockets
    // close when the last of them lets go.
    m_bOpen = false;
    {
        CAutoLock lock(&m_lock);
        m_pInjector.reset();
    }
    queue->Close();
    KXLOG("the DNS capture has ended");
}

bool CDnsCapture::OnQueuedPacket(const plat::QueuedPacket& packet, bool bSmart, uint16_t nRelayPort) {
    CapturedDnsQuery e;
    DnsQuestion q;
    const int64_t now = m_pHost->NowMs();
    const DnsCapturePacketInfo info{packet.family, static_cast<int>(packet.outIf)};
    switch (
        ReadCapturedQuery(packet.data, static_cast<int>(packet.len), info, bSmart, nRelayPort, now, &e, &q)) {
        case DnsCaptureVerdict::kPass:
            return true;
        case DnsCaptureVerdict::kDrop:
            return false;
        case DnsCaptureVerdict::kHold:
            break;
    }
    m_table.Hold(q, e, now);
    return false;
}

int32_t CDnsCapture::WriteDnsReturn(const CKxStringA& strName, const uint8_t* pReply, int nLength) {
    if (!m_bOpen.load()) return 0;
    if (!pReply) return 1;
    DnsQuestion q;
    if (strName.IsEmpty() || !ReadDnsQuestion(pReply, nLength, &q)) return 1;
    std::list<CapturedDnsQuery> held;
    std::shared_ptr<plat::PacketInjector> injector;
    {
        CAutoLock lock(&m_lock);
        if (!m_pInjector) return 0;
        held = m_table.Take(strName, q.qtype, q.qclass);
        if (held.empty()) return 1;
        injector = m_pInjector;
    }

    std::vector<uint32_t> addrs;
    bool bParsed = false;
    CKxMemBuffer answer;
    CKxMemBuffer datagram;
    for (const CapturedDnsQuery& e : held) {
        const uint8_t* pMessage;
        int nMessage;
        if (e.server.sa.sa_family == AF_INET6) {
            if (!bParsed) {
                bParsed = true;
                if (!ParseDnsResponse(pReply, nLength, addrs)) addrs.clear();
            }
            // Without an address nothing can be said to an IPv6 asker; the
            // rest of the list goes unanswered too.
            if (addrs.empty()) break;
            if (!BuildDnsAnswer(&answer, e.id, strName.c_str(), addrs[0])) break;
            if (!BuildUdp6Packet(&datagram, e.client.v6, e.server.v6, answer.GetData(), answer.GetSize()))
                break;
            SetUdp6Checksum(datagram.GetData(), datagram.GetSize());
            pMessage = answer.GetData();
            nMessage = answer.GetSize();
        } else {
            if (!BuildUdpPacket(&datagram, e.client.v4, e.server.v4, pReply, nLength)) break;
            // The held id in the copy: the caller's reply keeps its own.
            unsigned char* p = datagram.GetData();
            const int ihl = 4 * (p[0] & 0x0F);
            memcpy(p + ihl + kUdpHeader, &e.id, 2);
            SetPacketChecksums(p, datagram.GetSize());
            pMessage = p + ihl + kUdpHeader;
            nMessage = nLength;
        }
        KXLOG("write dns to main net work %s %s=>%s data:%s", strName.c_str(),
              SockAddrToString(&e.server.sa).c_str(), SockAddrToString(&e.client.sa).c_str(),
              BytesToHex(pMessage, nMessage).c_str());
        const plat::InjectPacket packet{datagram.GetData(), static_cast<size_t>(datagram.GetSize())};
        const int r = injector->Send(&packet, 1);
        if (r < 0) KXLOG("WinDivertSend UDP DNSe error!!!len: %d!!%s", datagram.GetSize(), strerror(-r));
    }
    return 1;
}

// ---- the process's capture --------------------------------------------------

namespace {

// The tunnel process as the capture's host.
class CSystemDnsCaptureHost : public IDnsCaptureHost {
public:
    uint32_t GetBestRouteIp() override { return CqelRoute::GetInstance()->GetBestRouteIp(); }
    bool IsSmart() override {
        CVpnMain* m = CVpnMain::m_pInstance.load();
        return m && m->m_bSmart == 1;
    }
    uint16_t GetDnsRelayPort() override {
        CDnsTrans* p = CDnsTrans::IfCreated();
        return p ? p->GetLocalPort() : kDnsTransNoPort;
    }
    // The addresses the client identity names too.
    uint32_t GetLocalIp(int index) override { return ::GetLocalIp(index); }
    int SaveAndDisableIpv6Binding() override { return CSetDns::SaveAndDisableIpv6Binding(); }
    void SetDnsToNoUse(const uint32_t pAddrs[4]) override {
        uint32_t nDns1 = 0, nDns2 = 0;
        CVpnMain* m = CVpnMain::m_pInstance.load();
        if (m && m->m_pTun) {
            nDns1 = m->m_pTun->GetDns1();
            nDns2 = m->m_pTun->GetDns2();
        }
        CSetDns::SetDnsToNoUse(pAddrs, nDns1, nDns2);
    }
    int64_t NowMs() override { return ::NowMs(); }
};

std::atomic<CDnsCapture*> g_pDnsCapture{nullptr};

}  // namespace

CDnsCapture* CDnsCapture::GetInstance() {
    static CDnsCapture* const s_capture = [] {
        static CSystemDnsCaptureHost host;
        auto* p = new CDnsCapture(&host);
        g_pDnsCapture = p;
        return p;
    }();
    return s_capture;
}

CDnsCapture* CDnsCapture::IfCreated() {
    return g_pDnsCapture.load();
}

void CQelWinDivert::ThreadDisableWin10DefDns(uint32_t nTunnelIp) {
    CDnsCapture::GetInstance()->ThreadDisableWin10DefDns(nTunnelIp);
}

int32_t CQelWinDivert::WriteDnsReturn(const CKxStringA& strName, const uint8_t* pReply, int nLength) {
    CDnsCapture* p = CDnsCapture::IfCreated();
    return p ? p->WriteDnsReturn(strName, pReply, nLength) : 0;
}

void StartDnsCapture(uint32_t nTunnelIp) {
    CDnsCapture::GetInstance()->Start(nTunnelIp);
}

void StopDnsCapture() {
    if (CDnsCapture* p = CDnsCapture::IfCreated()) p->Stop();
}
