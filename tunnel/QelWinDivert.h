// The packet-filter tunnel device: no virtual adapter. The machine's own
// outbound IPv4 packets from its local address are captured through a
// netfilter queue (plat/pktqueue.h); those the address table (or, in the
// smart mode, the DNS rules) gives to the tunnel are rewritten to carry the
// tunnel address and handed to the tunnel core, the others go on unchanged.
// Packets from the relay are rewritten back to the machine's real address
// and injected into the local stack through a raw socket. Every outbound
// IPv6 packet is dropped while the device runs; loopback is left alone.
//
// DNS queries to the system's servers are sent to the tunnel's servers
// instead; their replies get the server that was asked back as source.
//
// Captured packets are copied into 8192-byte pool buffers at offset 16 (room
// for the core's frame header). A packet of 8176 bytes or more goes on
// unchanged, whatever its destination.
//
// Verdicts: a tunnelled packet is dropped from the kernel (the core owns the
// copy), a bypassed one accepted as it is; IPv6, malformed packets and those
// the core refuses are dropped.
//
// The decision and both rewrites are pure functions of the packet and their
// inputs (DecideDivert, RewriteRelayPacket), so tests call them directly.
// Addresses are IPv4 in network order; ports are in host order.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kxLib/kxDns.h"
#include "kxLib/kxString.h"
#include "plat/pktqueue.h"
#include "tunnel/QelTun.h"

inline constexpr int kDivertBufferSize = 8192;
// A packet this long or longer does not fit a buffer with its room around it.
inline constexpr int kDivertMaxPacket = kDivertBufferSize - kTunHeadRoom;
// The pause after the queue is opened, before the read loop.
inline constexpr uint32_t kDivertOpenPauseMs = 100;
// The pause after a failed receive, and how often its log line comes.
inline constexpr uint32_t kDivertRecvPauseMs = 10;
inline constexpr int64_t kDivertLogEveryMs = 1000;
// How long CloseTun waits for each thread (removing the rules takes a few
// program runs).
inline constexpr uint32_t kDivertJoinMs = 10000;
// A rewritten DNS query's server is remembered this long for its reply, for
// at most this many queries at a time.
inline constexpr int64_t kDivertDnsKeepMs = 5000;
inline constexpr size_t kDivertDnsMax = 4096;

// What a captured packet is, as far as the device needs: every offset lies
// within the packet.
struct DivertPacketInfo {
    int nHeader = 0;         // IPv4 header length
    int nTotal = 0;          // total length from the header (<= captured bytes)
    uint8_t nProto = 0;      // 1, 6, 17 or another
    bool bFragment = false;  // more fragments follow or offset not 0: no transport header read
    int nTransport = 0;      // offset of the TCP/UDP/ICMP header, 0 when none was read
    uint16_t nSrcPort = 0;   // TCP/UDP
    uint16_t nDstPort = 0;
    int nPayload = 0;  // UDP: offset and length of the payload
    int nPayloadLen = 0;
};

// Parses an IPv4 packet of n captured bytes: version 4, header length of at
// least 20 within the bytes, total length within the bytes and not below the
// header, and for TCP, UDP and ICMP (unless a fragment) their header within
// the packet. False for anything else.
bool ParseDivertPacket(const uint8_t* p, int n, DivertPacketInfo* pInfo);

enum class DivertAction { Tunnel, Bypass, Drop };

// What the decision reads besides the packet.
struct DivertInputs {
    bool bSmart = false;
    uint16_t nDnsRelayPort = 0;  // the DNS relay's own source port, 0: none
    uint32_t nTunLocal = 0;      // the tunnel addresses of the relay's login answer
    uint32_t nTunDns1 = 0;
    uint32_t nTunDns2 = 0;
    // The address table's status of a destination (1: through the relays).
    std::function<uint32_t(uint32_t)> fnStatus;
    // The system side: its servers are learned here when it has none.
    CLocalDnsInfo* pLocal = nullptr;
};

struct DivertResult {
    DivertAction action = DivertAction::Drop;
    // A DNS query whose destination was replaced: the server it asked.
    bool bDnsRewritten = false;
    uint32_t nDnsServer = 0;
    uint32_t nTunServer = 0;  // the server it now goes to
    uint16_t nClientPort = 0;
    uint16_t nDnsId = 0;
    int nLength = 0;  // the packet's length (its total length)
};

// Decides a captured packet of n bytes and, when it goes to the tunnel,
// rewrites it in place: a DNS query to a system server goes to the tunnel's
// server of the same rank, the source becomes the tunnel address, and the
// checksums are made anew (only the header's for a fragment). A packet
// that is not well-formed IPv4 is dropped.
DivertResult DecideDivert(uint8_t* p, int n, const DivertInputs& in);

// The servers of rewritten DNS queries, by client port and DNS id, so that
// each reply gets the server its query asked as source even when both
// tunnel servers are one address. Safe from two threads.
class CDivertDnsOrigins {
public:
    void Remember(uint16_t nClientPort, uint16_t nDnsId, uint32_t nServer, uint32_t nTunServer,
                  int64_t llNowMs);
    // The server asked by the query this reply (from nTunServer) answers, 0
    // when none is remembered; the entry is used up.
    uint32_t Take(uint16_t nClientPort, uint16_t nDnsId, uint32_t nTunServer, int64_t llNowMs);
    size_t Size();

private:
    struct Entry {
        uint32_t nServer;
        uint32_t nTunServer;
        int64_t llTime;
    };
    void ExpireLocked(int64_t llNowMs);
    std::mutex m_lock;
    std::unordered_map<uint32_t, Entry> m_map;
    std::deque<std::pair<uint32_t, int64_t>> m_order;  // key and time, oldest first
};

// What the writer's rewrite reads.
struct DivertWriteInputs {
    uint32_t nTunDns1 = 0;
    uint32_t nTunDns2 = 0;
    uint32_t nLocalDns1 = 0;
    uint32_t nLocalDns2 = 0;
    uint32_t nRealLocal = 0;
    CDivertDnsOrigins* pOrigins = nullptr;
    int64_t llNowMs = 0;
};

enum class DivertWrite { Ok, UnknownDnsSource, Malformed };

// Rewrites a packet from the relay of n bytes in place for injection: a DNS
// reply's source goes back to the server its query asked (or, with nothing
// remembered, tunnel server 1 or 2 to system server 1 or 2), the
// destination becomes the machine's real address, the checksums are made
// anew. Malformed: not well-formed IPv4, nothing touched. *pnLength: the
// packet's total length.
DivertWrite RewriteRelayPacket(uint8_t* p, int n, const DivertWriteInputs& in, int* pnLength);

class CQelWinDivert : public CQelTun {
public:
    using QueueOpener = std::function<int(const plat::PacketQueueSetup&, uint32_t,
                                          std::unique_ptr<plat::PacketQueue>*, std::string*)>;
    using InjectorOpener = std::function<int(uint32_t, std::shared_ptr<plat::PacketInjector>*)>;

    // The tunnel process's device.
    static CQelWinDivert* GetInstance();

    // The process's capture of the system's DNS queries (tunnel/DnsCapture.h):
    // the body of its thread, and the answer of the queries it holds under
    // the reply's question (0: no capture runs; 1: a probe with a null
    // reply, or answered).
    static void ThreadDisableWin10DefDns(uint32_t nTunnelIp);
    static int32_t WriteDnsReturn(const CKxStringA& strName, const uint8_t* pReply, int nLength);

    CQelWinDivert();
    ~CQelWinDivert() override;

    void OnWriteTun() override;
    // Sets the stop flag, wakes both threads and joins them; the device
    // thread removes the rules and closes the queue as it ends, the
    // injector closes once both have ended. Safe to call twice.
    void CloseTun() override;
    void OnClient() override;
    // When the best route's address differs from the one in CLocalDnsInfo:
    // refreshes it and has the device thread point the queue's rule at the
    // new address between two batches.
    void OnIpChange() override;
    void SetIpConfig(uint32_t nLocal, uint32_t nPeer) override;
    void SetDhcpDNS(uint32_t nDns1, uint32_t nDns2) override;

    // Refreshes CLocalDnsInfo, opens the injector and the queue for its
    // local address; the opened event is set and the DNS cache flushed on
    // success. 0, or -1 (logged) on failure.
    int OpenDivert();
    // The read loop of the device thread, until the stop.
    void OnReadTun();
    // One captured packet, decided with in: its verdict (true: accept).
    bool OnReadTuned(const plat::QueuedPacket& packet, const DivertInputs& in);
    // The decision's inputs as they stand (taken once per batch).
    DivertInputs Inputs();

    // ---- wiring (the tunnel process sets these; tests set fakes)
    void SetSmart(bool b) { m_bSmart = b; }
    void SetOpenErrorReport(std::function<void()> fn) { m_fnOpenError = std::move(fn); }
    void SetDisconnect(std::function<void(int32_t)> fn) { m_fnDisconnect = std::move(fn); }
    void SetQueueOpener(QueueOpener fn) { m_fnOpenQueue = std::move(fn); }
    void SetInjectorOpener(InjectorOpener fn) { m_fnOpenInjector = std::move(fn); }
    void SetQueueSetup(const plat::PacketQueueSetup& setup) { m_setup = setup; }
    // The best route's address (CqelRoute's unless set).
    void SetBestRouteIp(std::function<uint32_t()> fn) { m_fnBestRouteIp = std::move(fn); }
    // Fills CLocalDnsInfo (its Refresh unless set).
    void SetRefresh(std::function<void()> fn) { m_fnRefresh = std::move(fn); }
    // The address table's status (CMyRouteTable's unless set).
    void SetStatusLookup(std::function<uint32_t(uint32_t)> fn) { m_fnStatus = std::move(fn); }
    // The DNS relay's bound port (the relay's unless set).
    void SetDnsRelayPort(std::function<uint16_t()> fn) { m_fnDnsPort = std::move(fn); }
    // Where "create error:" goes (WriteLogFileW's default unless set).
    void SetLogPlace(const CKxStringW& place) { m_strLogPlace = place; }
    void SetReadWaitMs(int32_t n) { m_nReadWaitMs = n; }

    CDivertDnsOrigins& DnsOrigins() { return m_origins; }
    // Counts for tests and logs.
    uint64_t TunnelledCount() const { return m_nTunnelled.load(); }
    uint64_t BypassedCount() const { return m_nBypassed.load(); }
    uint64_t DroppedCount() const { return m_nDropped.load(); }

private:
    // Logs a line at most once a second, with how often it came meanwhile.
    struct RateLog {
        int64_t llLast = 0;
        uint64_t nCount = 0;
        bool Due(int64_t llNow);
    };
    void ReportOpenError();
    bool PauseUnlessStopped(uint32_t nMs);
    void ApplyAddressChange();

    plat::PacketQueueSetup m_setup;
    std::unique_ptr<plat::PacketQueue> m_pQueue;        // the device thread's alone
    std::shared_ptr<plat::PacketInjector> m_pInjector;  // set before the writer starts
    std::vector<plat::QueuedPacket> m_vtBatch;
    std::vector<plat::PacketVerdict> m_vtVerdicts;
    CKxMemBuffer* m_pMem = nullptr;  // the buffer at hand for the next packet
    std::atomic<bool> m_bSmart{false};
    std::atomic<uint32_t> m_nPendingIp{0};  // a new local address for the rule
    int m_nWake = -1;
    CDivertDnsOrigins m_origins;
    RateLog m_logRecv, m_logMalformed, m_logWriteMalformed, m_logSend;
    std::atomic<uint64_t> m_nTunnelled{0}, m_nBypassed{0}, m_nDropped{0};
    CKxStringW m_strLogPlace;
    std::function<void()> m_fnOpenError;
    std::function<void(int32_t)> m_fnDisconnect;
    QueueOpener m_fnOpenQueue;
    InjectorOpener m_fnOpenInjector;
    std::function<uint32_t()> m_fnBestRouteIp;
    std::function<void()> m_fnRefresh;
    std::function<uint32_t(uint32_t)> m_fnStatus;
    std::function<uint16_t()> m_fnDnsPort;
    bool m_bMarkLogged = false;
};
