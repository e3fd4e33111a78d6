// The test DNS server (see dnsPeer.h).
#include "tests/peer/dnsPeer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

namespace dnspeer {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kTypeOpt = 41;
constexpr size_t kBigAnswer = 5000;

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, static_cast<uint16_t>(v >> 16));
    Put16(out, static_cast<uint16_t>(v));
}

void PutName(std::vector<uint8_t>& out, const std::string& name) {
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
}

// One resource record: owner (a 2-byte pointer), type, class IN, TTL 60.
void PutRecord(std::vector<uint8_t>& out, uint16_t owner, uint16_t type, const void* data, size_t n) {
    Put16(out, static_cast<uint16_t>(0xC000 | owner));
    Put16(out, type);
    Put16(out, 1);
    Put32(out, 60);
    Put16(out, static_cast<uint16_t>(n));
    const uint8_t* b = static_cast<const uint8_t*>(data);
    out.insert(out.end(), b, b + n);
}

// The one's-complement sum of big-endian words.
uint32_t Sum(const uint8_t* p, size_t n, uint32_t s = 0) {
    for (size_t i = 0; i < n; i += 2) s += static_cast<uint32_t>(p[i] << 8) | (i + 1 < n ? p[i + 1] : 0);
    return s;
}

uint16_t Fold(uint32_t s) {
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

struct Question {
    uint16_t id = 0;
    std::string name;
    size_t nameEnd = 0;  // offset behind the question's name
    uint16_t qtype = 0;
    bool bEdns = false;
};

bool ParseQuery(const uint8_t* p, size_t n, Question* q) {
    if (n < 12 || (p[2] & 0x80) || Get16(p + 4) != 1) return false;
    q->id = Get16(p);
    size_t at = 12;
    while (true) {
        if (at >= n) return false;
        uint8_t len = p[at++];
        if (len == 0) break;
        if (len > 63 || at + len > n) return false;
        if (!q->name.empty()) q->name += '.';
        q->name.append(reinterpret_cast<const char*>(p + at), len);
        at += len;
    }
    if (at + 4 > n) return false;
    q->nameEnd = at;
    q->qtype = Get16(p + at);
    at += 4;
    // An OPT record among the additional ones (root owner name).
    if (Get16(p + 10) >= 1 && at + 11 <= n && p[at] == 0 && Get16(p + at + 1) == kTypeOpt) q->bEdns = true;
    return true;
}

}  // namespace

void CDnsPeer::Set(const std::string& name, const Entry& entry) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_table[Lower(name)] = entry;
}

bool CDnsPeer::LoadTable(const std::string& text, std::string* pWhy) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string name, kind, w;
        if (!(words >> name)) continue;
        Entry e;
        if (!(words >> kind)) {
            *pWhy = line;
            return false;
        }
        std::vector<std::string> rest;
        while (words >> w) rest.push_back(w);
        in_addr a4;
        in6_addr a6;
        if (kind == "A" || kind == "CNAME") {
            size_t first = 0;
            if (kind == "CNAME") {
                if (rest.empty()) {
                    *pWhy = line;
                    return false;
                }
                e.cname = rest[0];
                first = 1;
            }
            for (size_t i = first; i < rest.size(); ++i) {
                if (inet_pton(AF_INET, rest[i].c_str(), &a4) != 1) {
                    *pWhy = line;
                    return false;
                }
                e.a.push_back(rest[i]);
            }
        } else if (kind == "AAAA") {
            for (const std::string& r : rest) {
                if (inet_pton(AF_INET6, r.c_str(), &a6) != 1) {
                    *pWhy = line;
                    return false;
                }
                e.aaaa.push_back(r);
            }
        } else if (kind == "NXDOMAIN") {
            e.rcode = 3;
        } else if (kind == "SERVFAIL") {
            e.rcode = 2;
        } else if (kind != "EMPTY") {
            *pWhy = line;
            return false;
        }
        Set(name, e);
    }
    return true;
}

void CDnsPeer::SetSwitches(const Switches& s) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_switches = s;
}

bool CDnsPeer::Lookup(const std::string& name, Entry* out) const {
    auto it = m_table.find(Lower(name));
    if (it == m_table.end()) return false;
    *out = it->second;
    return true;
}

std::vector<uint8_t> CDnsPeer::Answer(const uint8_t* p, size_t n) {
    Switches sw;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        sw = m_switches;
    }
    return AnswerWith(p, n, sw);
}

std::vector<uint8_t> CDnsPeer::AnswerWith(const uint8_t* p, size_t n, const Switches& sw) {
    std::vector<uint8_t> out;
    Question q;
    if (!ParseQuery(p, n, &q)) return out;
    Entry e;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!Lookup(q.name, &e)) e.rcode = 3;
    }
    if (sw.bSilent) return out;

    // Header, then the question as asked (or changed).
    out.assign(p, p + 4);
    if (sw.bWrongId) {
        out[0] ^= 0x5A;
        out[1] ^= 0x5A;
    }
    out[2] = static_cast<uint8_t>(0x80 | (p[2] & 0x01) | (sw.bTruncated ? 0x02 : 0));
    out[3] = static_cast<uint8_t>(0x80 | (e.rcode & 0x0F));
    Put16(out, 1);
    Put16(out, 0);  // answers, set below
    Put16(out, 0);
    Put16(out, 0);
    out.insert(out.end(), p + 12, p + q.nameEnd + 4);
    if (sw.bWrongQuestion) out[13] = out[13] == 'x' ? 'y' : 'x';
    if (sw.bTruncated || e.rcode != 0) return out;

    uint16_t count = 0;
    uint16_t owner = 12;
    if (!e.cname.empty() && (q.qtype == kTypeA || q.qtype == kTypeAaaa)) {
        std::vector<uint8_t> target;
        PutName(target, e.cname);
        // The target's name starts 12 bytes into the record (pointer, type,
        // class, TTL, length).
        owner = static_cast<uint16_t>(out.size() + 12);
        PutRecord(out, 12, kTypeCname, target.data(), target.size());
        ++count;
    }
    if (q.qtype == kTypeA) {
        for (const std::string& s : e.a) {
            in_addr a;
            inet_pton(AF_INET, s.c_str(), &a);
            PutRecord(out, owner, kTypeA, &a.s_addr, 4);
            ++count;
        }
        for (uint32_t i = 0; sw.bBig && out.size() <= kBigAnswer; ++i) {
            const uint32_t pad = htonl(0x0A000000u | (i + 1));
            PutRecord(out, owner, kTypeA, &pad, 4);
            ++count;
        }
    } else if (q.qtype == kTypeAaaa) {
        for (const std::string& s : e.aaaa) {
            in6_addr a;
            inet_pton(AF_INET6, s.c_str(), &a);
            PutRecord(out, owner, kTypeAaaa, &a, 16);
            ++count;
        }
    }
    out[6] = static_cast<uint8_t>(count >> 8);
    out[7] = static_cast<uint8_t>(count);
    return out;
}

bool CDnsPeer::AnswerPacket(const uint8_t* p, size_t n, std::vector<uint8_t>* pReply) {
    pReply->clear();
    if (n < 28 || (p[0] >> 4) != 4 || p[9] != 17) return false;
    const size_t ihl = 4u * (p[0] & 0x0F);
    const size_t total = Get16(p + 2);
    if (ihl < 20 || total > n || ihl + 8 > total || Get16(p + ihl + 2) != 53) return false;
    const size_t udpLen = Get16(p + ihl + 4);
    if (udpLen < 8 || ihl + udpLen > total) return false;
    {
        Question q;
        if (!ParseQuery(p + ihl + 8, udpLen - 8, &q)) return false;
        Query rec;
        rec.name = q.name;
        rec.id = q.id;
        rec.qtype = q.qtype;
        rec.bEdns = q.bEdns;
        rec.from.sin_family = AF_INET;
        memcpy(&rec.from.sin_addr, p + 12, 4);
        memcpy(&rec.from.sin_port, p + ihl, 2);
        std::lock_guard<std::mutex> lock(m_lock);
        m_queries.push_back(rec);
    }
    const std::vector<uint8_t> dns = Answer(p + ihl + 8, udpLen - 8);
    if (dns.empty() || dns.size() > 65507) return false;
    std::vector<uint8_t>& r = *pReply;
    r.assign(28, 0);
    const size_t len = 28 + dns.size();
    r[0] = 0x45;
    r[2] = static_cast<uint8_t>(len >> 8);
    r[3] = static_cast<uint8_t>(len);
    r[8] = 64;
    r[9] = 17;
    memcpy(&r[12], p + 16, 4);  // from the server asked
    memcpy(&r[16], p + 12, 4);  // to the asker
    memcpy(&r[20], p + ihl + 2, 2);
    memcpy(&r[22], p + ihl, 2);
    const size_t u = 8 + dns.size();
    r[24] = static_cast<uint8_t>(u >> 8);
    r[25] = static_cast<uint8_t>(u);
    r.insert(r.end(), dns.begin(), dns.end());
    uint16_t ipSum = Fold(Sum(r.data(), 20));
    r[10] = static_cast<uint8_t>(ipSum >> 8);
    r[11] = static_cast<uint8_t>(ipSum);
    uint32_t s = Sum(&r[12], 8) + 17 + static_cast<uint32_t>(u);
    uint16_t udpSum = Fold(Sum(&r[20], u, s));
    if (udpSum == 0) udpSum = 0xFFFF;
    r[26] = static_cast<uint8_t>(udpSum >> 8);
    r[27] = static_cast<uint8_t>(udpSum);
    return true;
}

int CDnsPeer::Start(uint32_t nAddr, uint16_t nPort) {
    Stop();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = nAddr;
    a.sin_port = nPort;
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        int r = -errno;
        close(fd);
        return r;
    }
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        int r = -errno;
        close(fd);
        return r;
    }
    m_fd = fd;
    m_fdWake = wake;
    m_nPort = ntohs(a.sin_port);
    m_thread = std::thread([this] { Run(); });
    return 0;
}

void CDnsPeer::Stop() {
    if (!m_thread.joinable()) return;
    uint64_t one = 1;
    if (write(m_fdWake, &one, sizeof one) < 0) {
    }
    m_thread.join();
    close(m_fd);
    close(m_fdWake);
    m_fd = m_fdWake = -1;
}

void CDnsPeer::Run() {
    std::vector<uint8_t> buf(65536);
    while (true) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_fdWake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n =
            recvfrom(m_fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        // The switches of the moment the query is recorded answer it.
        Question q;
        Switches sw;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            sw = m_switches;
            if (ParseQuery(buf.data(), static_cast<size_t>(n), &q))
                m_queries.push_back(Query{q.name, q.id, q.qtype, from, q.bEdns});
        }
        std::vector<uint8_t> answer = AnswerWith(buf.data(), static_cast<size_t>(n), sw);
        if (answer.empty()) continue;
        const int delay = sw.nDelayMs;
        if (delay > 0) {
            // Waits on the wake descriptor, so Stop is never held up.
            pollfd w = {m_fdWake, POLLIN, 0};
            if (poll(&w, 1, delay) > 0) return;
        }
        sendto(m_fd, answer.data(), answer.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from),
               sizeof from);
    }
}

std::vector<Query> CDnsPeer::Queries() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queries;
}

size_t CDnsPeer::CountFor(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_lock);
    size_t n = 0;
    for (const Query& q : m_queries) n += Lower(q.name) == Lower(name) ? 1 : 0;
    return n;
}

void CDnsPeer::ClearQueries() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_queries.clear();
}

}  // namespace dnspeer
