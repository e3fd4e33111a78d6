// The capture of the system's own DNS queries in adapter mode: every UDP
// query to port 53 that leaves from the physical link's address (and every
// outbound IPv6 one) is held back in the packet queue of its own and
// answered later with the reply that the tunnel gets for the same question,
// so that no DNS question of the machine is answered from the physical
// network while the tunnel runs. Loopback legs (programs asking the local
// stub) and our own marked sockets pass untouched, and TCP is not looked at.
//
// A held query is kept under its question (the name as read, QTYPE and
// QCLASS) for at most 5 seconds. A reply offered by the tunnel's packet path
// or by the DNS relay answers every query held under its own question,
// oldest first: an IPv4 query gets the reply itself under the query's id,
// from the server it asked; an IPv6 query gets a one-record A answer
// (TTL 128) built from the reply's first address. Answers are injected as
// whole datagrams to the asking address, which is local, so they reach the
// asking socket through loopback.
//
// When the queue cannot be opened, the DNS servers of the physical adapters
// are pointed at the tunnel instead. IPv6 of the best-route adapter is
// switched off in either case.
//
// Layout of the synthesized answer (BuildDnsAnswer), name length + 34 bytes:
//   0-1 id (as stored in the query), 2-3 flags 0x8180, 4-5 questions 1,
//   6-7 answers 1, 8-11 0; the question name as labels, QTYPE 1, QCLASS 1;
//   answer: C0 0C (the name at 12), TYPE 1, CLASS 1, TTL 128 (u32),
//   RDLENGTH 4, the address.
// IPv6+UDP datagram (BuildUdp6Packet), payload length + 48 bytes:
//   0 0x60, 1-3 0, 4-5 payload length + 8, 6 next header 17, 7 hop limit
//   255, 8-23 source, 24-39 destination; UDP 40-41 source port, 42-43
//   destination port, 44-45 length, 46-47 checksum.
// All fields big-endian; addresses and ports as they stand in socket
// addresses (network order).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxString.h"
#include "kxLib/kxThread.h"
#include "plat/pktqueue.h"
#include "tunnel/DnsTrans.h"

// The receive buffer of the capture: longer packets are cut to it.
inline constexpr int kDnsCaptureBufferBytes = 2048;
// A held query this old (ms) or older is dropped by the next expiry.
inline constexpr int64_t kDnsCaptureMaxAgeMs = 5001;
// The expiry runs on the first held query and then on every 13th.
inline constexpr int32_t kDnsCaptureExpiryEvery = 13;
// The idle thread's step after a failed open, and the longest wait of the
// receive loop (ms).
inline constexpr int kDnsCaptureIdleStepMs = 1000;
// TTL of a synthesized A answer (s).
inline constexpr uint32_t kDnsCaptureAnswerTtl = 128;

// A socket address of either family; the family field tells which.
union DnsSockAddr {
    sockaddr sa;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// Where the queue saw a packet.
struct DnsCapturePacketInfo {
    int family = 0;   // AF_INET or AF_INET6
    int ifindex = 0;  // outgoing interface, 0 when unknown
};

struct CapturedDnsQuery {
    DnsSockAddr server{};  // destination address and UDP port
    DnsSockAddr client{};  // source address and UDP port
    int64_t time = 0;      // ms, when captured
    uint16_t id = 0;       // the query's DNS id as stored
    DnsCapturePacketInfo addr;
};

// What a captured packet becomes.
enum class DnsCaptureVerdict {
    kHold,  // recorded; the packet is dropped
    kPass,  // the DNS relay's own query (smart mode): it goes on unchanged
    kDrop,  // no UDP, or not a readable DNS query: dropped and logged
};

// Looks at one captured packet (an IPv4 or IPv6 datagram of n bytes). A DNS
// query is one of 12 bytes or more with QR clear, exactly one question and
// a readable question; the parse never reads past n. For kHold, *pQuery and
// *pQuestion describe it (time = llNow). nRelayPort is the DNS relay's bound
// port (network order, kDnsTransNoPort for none); its queries pass only
// when bSmart.
DnsCaptureVerdict ReadCapturedQuery(const uint8_t* p, int n, const DnsCapturePacketInfo& info, bool bSmart,
                                    uint16_t nRelayPort, int64_t llNow, CapturedDnsQuery* pQuery,
                                    DnsQuestion* pQuestion);

// The queries held, by question, each list in capture order. Thread-safe.
class CDnsCaptureTable {
public:
    // Appends the query under its question, then advances the counter: when
    // its value before was a multiple of kDnsCaptureExpiryEvery it becomes 1
    // and Expire(llNow) runs.
    void Hold(const DnsQuestion& q, const CapturedDnsQuery& entry, int64_t llNow);
    // Takes out every query held under the question.
    std::list<CapturedDnsQuery> Take(const CKxStringA& name, uint16_t qtype, uint16_t qclass);
    // Drops, per question, entries from the front while the front one is
    // kDnsCaptureMaxAgeMs old or older (one stamped later than llNow stops
    // the scan); questions left empty go.
    void Expire(int64_t llNow);
    size_t Size();
    int32_t Counter();

private:
    static std::string Key(const CKxStringA& name, uint16_t qtype, uint16_t qclass);
    void ExpireLocked(int64_t llNow);

    CKxSingleLock m_lock;
    std::unordered_map<std::string, std::list<CapturedDnsQuery>> m_map;
    int32_t m_nCounter = 0;
};

// Writes the one-answer response of the layout above into buffer: name
// length + 34 bytes, position 0. A name BuildDnsQuery refuses gives size 0
// and false.
bool BuildDnsAnswer(CKxMemBuffer* buffer, uint16_t id, const char* name, uint32_t address);
// Writes an IPv6+UDP datagram from `from` to `to` carrying the payload, its
// checksum left 0: n + 48 bytes, position 0. A payload over 65527 bytes gives
// size 0 and false. payload must not lie in the buffer itself.
bool BuildUdp6Packet(CKxMemBuffer* buffer, const sockaddr_in6& to, const sockaddr_in6& from,
                     const void* payload, int n);
// All 28 bytes zero but the family AF_INET6, the port (network order, kept)
// and the 16 address bytes.
void MakeSockAddr6(sockaddr_in6* out, const uint8_t address[16], uint16_t portNet);
// The text of an IPv6 address, for log lines; empty when it has none.
CKxStringA Ipv6ToString(const uint8_t address[16]);

// What the capture asks of the tunnel process.
class IDnsCaptureHost {
public:
    virtual ~IDnsCaptureHost() = default;
    // The local address of the best default route (network order, 0: none).
    virtual uint32_t GetBestRouteIp() = 0;
    // The smart mode of the tunnel core (off without a core).
    virtual bool IsSmart() = 0;
    // The DNS relay's bound port (network order), kDnsTransNoPort for none.
    virtual uint16_t GetDnsRelayPort() = 0;
    // The machine's index-th IPv4 address (network order, 0 past the last).
    virtual uint32_t GetLocalIp(int index) = 0;
    // IPv6 of the best-route adapter saved and switched off.
    virtual int SaveAndDisableIpv6Binding() = 0;
    // The resolver of the adapters with these addresses pointed at the
    // tunnel's DNS servers.
    virtual void SetDnsToNoUse(const uint32_t pAddrs[4]) = 0;
    virtual int64_t NowMs() = 0;
};

// How the capture reaches the packet filter; a member left unset takes
// the system's: plat::OpenPacketQueue with plat::DnsCaptureSetup(), and
// plat::OpenPacketInjector with plat::kPacketMark.
struct DnsCaptureIo {
    std::function<int(uint32_t nLocalIp, std::unique_ptr<plat::PacketQueue>* pOut, std::string* pWhy)>
        fnOpenQueue;
    std::function<int(std::shared_ptr<plat::PacketInjector>* pOut)> fnOpenInjector;
};

// The capture: its thread, its table and its answers.
class CDnsCapture : public CKxThreadEx {
public:
    // The process's capture over the system's queue and host; made at
    // first use and never freed.
    static CDnsCapture* GetInstance();
    // That capture when made, else null.
    static CDnsCapture* IfCreated();

    // The host is not owned and outlives the object.
    explicit CDnsCapture(IDnsCaptureHost* pHost, DnsCaptureIo io = DnsCaptureIo());
    // Stops the thread when it still runs.
    ~CDnsCapture() override;
    CDnsCapture(const CDnsCapture&) = delete;
    CDnsCapture& operator=(const CDnsCapture&) = delete;

    // Starts the thread with the tunnel address (network order) unless it
    // was started before or Stop has run; true when this call started it.
    bool Start(uint32_t nTunnelIp);
    // Wakes and joins the thread, which removes its rules and closes its
    // queue; later Starts do nothing.
    void Stop();
    // Whether the capture's queue is open.
    bool IsOpen();

    // Answers the queries held under the reply's question (the reply's
    // own type and class with strName): 0 when the capture is not open; 1
    // for a null reply (a probe) or after answering (also when none was
    // held). The reply is not changed.
    int32_t WriteDnsReturn(const CKxStringA& strName, const uint8_t* pReply, int nLength);

    // The thread body: IPv6 off, the queue and injector opened (or the
    // resolver fallback), then the receive loop until the quit flag or
    // Stop; at its end the queue's rules are removed and the queue closed.
    void ThreadDisableWin10DefDns(uint32_t nTunnelIp);
    // One packet of the queue: true when it goes on unchanged, false when
    // it is dropped (held or refused).
    bool OnQueuedPacket(const plat::QueuedPacket& packet, bool bSmart, uint16_t nRelayPort);

    CDnsCaptureTable& Table() { return m_table; }

protected:
    void OnThread() override;

private:
    bool IsQuitting() const;
    void IdleUntilQuit();

    IDnsCaptureHost* m_pHost;
    DnsCaptureIo m_io;
    CDnsCaptureTable m_table;
    CKxSingleLock m_lock;  // guards m_pInjector and the start
    std::shared_ptr<plat::PacketInjector> m_pInjector;
    std::atomic<bool> m_bOpen{false};
    std::atomic<bool> m_bStop{false};
    bool m_bStarted = false;
    uint32_t m_nTunnelIp = 0;
    int m_fdWake = -1;
};

// Starts the process's capture with the tunnel address (network order),
// once.
void StartDnsCapture(uint32_t nTunnelIp);
// Stops the process's capture when it was made (the tunnel's shutdown,
// after the device is closed).
void StopDnsCapture();
