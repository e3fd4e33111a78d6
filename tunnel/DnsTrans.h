// The DNS relay of the smart mode: name resolution split between the relay
// node and the machine's own resolver.
//
// Every DNS query leaving through the tunnel device passes
// IsSendDnsPackToNode before the core sends it to the relay: a name on the
// white list is asked of the local resolver only, one on the black list of
// the relay only, any other of both. Local copies leave from a UDP socket
// bound to the best route's address (and, unless the local servers are on
// loopback, to its interface, so that they never enter the tunnel's own
// routes); each is recorded in the pending table. A local reply is matched
// against the table by its id, question (name, type, class) and sender, and
// written to the applications as if the server they asked had answered. For
// every reply, from the relay or from the local resolver, the decision table
// (DecideDnsReply) says whether it reaches the applications: the side that
// fits the first answered address wins, a home-region address the local
// side, any other the relay.
//
// TCP DNS goes to the relay unread; EDNS options pass untouched; nothing is
// cached. Fragments are not looked at. Addresses and ports are in network
// byte order, as they stand in a sockaddr_in.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxString.h"
#include "kxLib/kxThread.h"

inline constexpr uint16_t kDnsServerPort = 53;
// The local socket's ports: the first of the range and how many are tried
// before the system picks one.
inline constexpr uint16_t kDnsTransFirstPort = 10055;
inline constexpr int kDnsTransPortCount = 1000;
// localPort while no socket is bound.
inline constexpr uint16_t kDnsTransNoPort = 0xFFFF;
// A pending query older than this is dropped at the next expiry.
inline constexpr int64_t kDnsPendingMaxAgeMs = 10000;
// Pending queries at most; beyond, queries take the relay path alone.
inline constexpr size_t kDnsPendingMax = 4096;
// The receive buffer: the longest UDP payload fits.
inline constexpr int kDnsTransRecvBytes = 65536;
// The thread's wait on its socket, and its pause after a round without a
// socket.
inline constexpr int kDnsTransPollMs = 250;
inline constexpr int kDnsTransRetryMs = 1000;

// Verdicts of the domain lists.
inline constexpr int kDnsVerdictWhite = 1;
inline constexpr int kDnsVerdictBlack = -1;
inline constexpr int kDnsVerdictNone = 0;

// The question of a DNS message.
struct DnsQuestion {
    CKxStringA name;  // labels joined by "."
    uint16_t id = 0;  // as on the wire (network order)
    uint16_t qtype = 0;
    uint16_t qclass = 0;
    bool bResponse = false;  // QR set
};
// Reads the header and the first question; false for a message under 12
// bytes, without a question, or whose question name is compressed, longer
// than 255 bytes or runs past the end.
bool ReadDnsQuestion(const void* data, int length, DnsQuestion* q);

// The UDP datagram of an IPv4 packet.
struct Ipv4Udp {
    const unsigned char* payload = nullptr;
    int length = 0;  // the UDP length less its header
    sockaddr_in source{};
    sockaddr_in dest{};
};
// True for an unfragmented IPv4 UDP packet whose header length is 5 words
// or more, whose UDP header lies inside the IPv4 total length and the bytes
// given, and whose UDP length is 8 or more and inside too.
bool ReadIpv4Udp(const void* packet, int length, Ipv4Udp* out);

// Whether a reply reaches the applications: 1 yes, 0 no. bRecvNode: the
// reply came from the relay (else from the local resolver); addrs: its A
// records in order (empty when it has none or does not parse); isHome: the
// address table's home-region test.
//   verdict   relay   local
//   black     1       0
//   white     0       1
//   none      first address home: 0 / 1; not home: 1 / 0; no address: 1 / 1
int DecideDnsReply(int verdict, bool bRecvNode, const std::vector<uint32_t>& addrs,
                   const std::function<bool(uint32_t)>& isHome);

struct PendingDnsEntry {
    sockaddr_in sentTo{};      // the resolver asked
    sockaddr_in origSource{};  // the application
    sockaddr_in origDest{};    // the server the application asked
    int64_t time = 0;          // ms, when sent
    uint16_t id = 0;
    uint16_t qtype = 0;
    uint16_t qclass = 0;
};

// Queries sent and not yet answered, by name, oldest first. Thread-safe.
class CDnsPendingTable {
public:
    explicit CDnsPendingTable(size_t nMax = kDnsPendingMax) : m_nMax(nMax) {}

    // False (nothing added) when nMax entries are held.
    bool Add(const CKxStringA& name, const PendingDnsEntry& entry);
    // Takes out the oldest entry whose id, type, class and name equal the
    // question's and whose sentTo equals from (address and port).
    bool Match(const DnsQuestion& q, const sockaddr_in& from, PendingDnsEntry* out);
    // Drops every entry older than kDnsPendingMaxAgeMs at llNow (an entry
    // stamped later than llNow stays).
    void Expire(int64_t llNow);
    size_t Size();

private:
    CKxSingleLock m_lock;
    std::unordered_map<std::string, std::deque<PendingDnsEntry>> m_map;
    size_t m_nCount = 0;
    size_t m_nMax;
};

// What the relay needs of the tunnel core.
class IDnsTransHost {
public:
    virtual ~IDnsTransHost() = default;
    // 1 or 2 when the address is the tunnel device's first or second DNS
    // server, else 0.
    virtual int GetTunDnsIndex(uint32_t nAddr) = 0;
    // Whether local replies are judged at all (the smart mode); when not,
    // each passes.
    virtual bool IsLocalJudged() = 0;
    // Queues one whole IPv4 packet to the tunnel device; takes the buffer.
    virtual void InjectToTun(CKxMemBuffer* pMem) = 0;
    // Offers a matched local reply to the DNS capture; its count of
    // answered system queries.
    virtual int WriteDnsReturn(const CKxStringA& name, const void* pReply, int nLength) { return 0; }
};

// The machine's side: the best route's local address and interface, and
// that adapter's first and second DNS server.
struct DnsLocalSide {
    uint32_t nIp = 0;
    std::string strIfName;
    uint32_t nDns1 = 0;
    uint32_t nDns2 = 0;
};

struct DnsTransOptions {
    uint16_t nResolverPort = kDnsServerPort;  // host order
    uint16_t nFirstPort = kDnsTransFirstPort;
    int nPortCount = kDnsTransPortCount;
    // Unset: the address table's home-region test.
    std::function<bool(uint32_t)> fnIsHome;
    // Unset: CLocalDnsInfo::Refresh and the best route's interface.
    std::function<DnsLocalSide()> fnLocalSide;
    // Unset: the tunnel core of the process (none: no injection).
    IDnsTransHost* pHost = nullptr;
    // Unset: NowMs.
    std::function<int64_t()> fnClock;
};

class CDnsTrans : public CKxThreadEx, public CKxSingleLock {
public:
    // The process's relay, made at first use and never freed; its host is
    // the process's tunnel core.
    static CDnsTrans* GetInstance();
    // That relay when it has been made, else null.
    static CDnsTrans* IfCreated();

    explicit CDnsTrans(DnsTransOptions options = DnsTransOptions());
    // Stops the thread when it still runs.
    ~CDnsTrans() override;
    CDnsTrans(const CDnsTrans&) = delete;
    CDnsTrans& operator=(const CDnsTrans&) = delete;

    // Loads the black (104) and white (105) lists and starts the thread.
    void LoadDomainLists();
    // The lists given (tests), before StartRelay.
    void SetDomainLists(const CKxMemBuffer& black, const CKxMemBuffer& white);
    // Starts the thread once; true when it runs.
    bool StartRelay();
    // Wakes and joins the thread; the socket is closed.
    void Stop();

    // The local socket's port (network order), kDnsTransNoPort while none.
    uint16_t GetLocalPort() const { return m_nLocalPort.load(); }

    // An outbound packet: 1 when it goes on to the relay, 0 when the core
    // drops it because the local resolver alone answers it.
    int IsSendDnsPackToNode(const unsigned char* pPacket, int nLength);
    // A DNS reply (the UDP payload): 1 when it reaches the applications.
    int IsSendDnsToTun(int bRecvNode, CKxStringA& nameOut, const void* pMessage, int nLength,
                       const sockaddr_in& from);
    // The expiry of the pending table (every 15th tick of the core).
    void ExpirePendingDns();
    // One datagram of the local socket.
    void OnLocalReply(const void* pMessage, int nLength, const sockaddr_in& from);
    // The machine's addresses changed: the socket is rebuilt on the new
    // best route.
    void RequestRefresh();

    size_t PendingCount() { return m_pending.Size(); }
    const CKxMemBuffer& BlackList() const { return m_blackList; }
    const CKxMemBuffer& WhiteList() const { return m_whiteList; }

protected:
    void OnThread() override;

private:
    struct Socket;
    std::shared_ptr<Socket> HoldSocket();
    void Rebuild();
    bool IsStopping() const;
    int64_t Now() const;
    bool IsHome(uint32_t nIp) const;

    DnsTransOptions m_options;
    CKxMemBuffer m_blackList;
    CKxMemBuffer m_whiteList;
    CDnsPendingTable m_pending;
    // White-listed queries that took the relay path (no local copy could
    // go): their relay replies pass.
    CDnsPendingTable m_whiteRelayed;
    std::shared_ptr<Socket> m_pSocket;  // under the object's lock
    std::atomic<uint16_t> m_nLocalPort{kDnsTransNoPort};
    std::atomic<uint32_t> m_nLocalDns1{0};
    std::atomic<uint32_t> m_nLocalDns2{0};
    std::atomic<bool> m_bRefresh{true};
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bStarted{false};
    std::atomic<int64_t> m_llFullLogMs{0};
    int m_fdWake = -1;
};

class IVpnDnsSteps;
// The process's relay as the tunnel core's DNS steps (CVpnMain::SetDnsSteps).
IVpnDnsSteps* GetDnsTransSteps();

// For the tunnel core: 1 or 2 when nAddr is the device's first or second
// DNS server, else 0.
int TunDnsIndex(uint32_t nDns1, uint32_t nDns2, uint32_t nAddr);

// The Windows version test of callers that gate on it: this system counts
// as version 10.0 service pack 0, so every gated operation runs.
bool IsWinVersionOrLater(uint32_t nMajor, uint32_t nMinor, uint16_t nServicePackMajor);
bool IsWin10OrLater();
