// The DNS server that tests run against: a UDP server on a loopback or
// namespace address answering from a table, recording every query, with
// switches that make it misbehave on purpose. The same table answers DNS
// queries carried as whole IPv4/UDP packets (AnswerPacket), as the test
// relay server's packet callback sees them: the relay side of a split.
//
// Written apart from the client's own DNS code, so a fault there is not
// mirrored here. Names are compared without regard to ASCII case.
//
// Table file of velmio-dns-peer, one entry a line ("#" starts a comment):
//   <name> A <ipv4> [<ipv4>...]
//   <name> AAAA <ipv6> [<ipv6>...]
//   <name> CNAME <target> <ipv4> [<ipv4>...]   (the A records belong to target)
//   <name> EMPTY | NXDOMAIN | SERVFAIL
// A name not in the table gets NXDOMAIN.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dnspeer {

struct Entry {
    std::vector<std::string> a;     // dotted IPv4 texts
    std::vector<std::string> aaaa;  // IPv6 texts
    std::string cname;              // a CNAME first when set
    int rcode = 0;                  // 0, 2 (SERVFAIL) or 3 (NXDOMAIN)
};

// Switches; they can be changed while the server runs.
struct Switches {
    bool bWrongId = false;        // the answer's id is the query's XOR 0x5A5A
    bool bWrongQuestion = false;  // the answer's question name has its first letter changed
    bool bSilent = false;         // record, never answer
    bool bTruncated = false;      // TC set, no answers
    bool bBig = false;            // A answers padded with records to over 5000 bytes
    int nDelayMs = 0;             // each answer waits this long
};

struct Query {
    std::string name;  // as asked
    uint16_t id = 0;
    uint16_t qtype = 0;
    sockaddr_in from{};
    bool bEdns = false;  // an OPT record came with it
};

class CDnsPeer {
public:
    CDnsPeer() = default;
    ~CDnsPeer() { Stop(); }
    CDnsPeer(const CDnsPeer&) = delete;
    CDnsPeer& operator=(const CDnsPeer&) = delete;

    void Set(const std::string& name, const Entry& entry);
    // Reads a table file (the format above); false with the line in *pWhy.
    bool LoadTable(const std::string& text, std::string* pWhy);
    void SetSwitches(const Switches& s);

    // Binds addr:port (network order; port 0: any) and starts answering.
    // 0 or -errno.
    int Start(uint32_t nAddr, uint16_t nPort);
    void Stop();
    uint16_t Port() const { return m_nPort; }  // host order

    // The queries received so far, in order. A query is answered under the
    // switches of the moment it was recorded.
    std::vector<Query> Queries() const;
    size_t CountFor(const std::string& name) const;
    void ClearQueries();

    // The answer to one DNS query message under the switches; empty when
    // the message is not a query or the server is silent. Delay not applied.
    std::vector<uint8_t> Answer(const uint8_t* p, size_t n);
    // For an IPv4/UDP packet to port 53 holding a query: the whole IPv4/UDP
    // answer packet back to its sender, checksums set. False for any other
    // packet, or when there is no answer.
    bool AnswerPacket(const uint8_t* p, size_t n, std::vector<uint8_t>* pReply);

private:
    void Run();
    std::vector<uint8_t> AnswerWith(const uint8_t* p, size_t n, const Switches& sw);
    bool Lookup(const std::string& name, Entry* out) const;

    mutable std::mutex m_lock;
    std::map<std::string, Entry> m_table;  // lower-case names
    Switches m_switches;
    std::vector<Query> m_queries;
    int m_fd = -1;
    int m_fdWake = -1;
    uint16_t m_nPort = 0;
    std::thread m_thread;
};

}  // namespace dnspeer
