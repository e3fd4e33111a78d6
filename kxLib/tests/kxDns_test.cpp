// Tests of the DNS and raw packet helpers: crafted DNS messages fed to the
// readers (compression cycles, overruns, flag rules), the checksums against a
// slow sum of big-endian words over random packets, the UDP part of
// packets, the query and datagram writers, and a built datagram sent through
// a raw socket to a UDP socket on 127.0.0.1.
#include "kxLib/kxDns.h"

#include "kxLib/kxAddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// A DNS message written field by field.
class Msg {
public:
    Msg& U8(unsigned v) {
        b.push_back(static_cast<unsigned char>(v));
        return *this;
    }
    Msg& U16(unsigned v) { return U8(v >> 8).U8(v & 0xFF); }
    Msg& U32(uint32_t v) { return U16(v >> 16).U16(v & 0xFFFF); }
    Msg& Header(unsigned flags, unsigned qd, unsigned an, uint16_t id = 0x1234) {
        return U16(id).U16(flags).U16(qd).U16(an).U16(0).U16(0);
    }
    // Labels of a dotted name and the end byte (none for "").
    Msg& Labels(const std::string& name) {
        size_t at = 0;
        while (!name.empty() && at <= name.size()) {
            size_t dot = name.find('.', at);
            if (dot == std::string::npos) dot = name.size();
            U8(static_cast<unsigned>(dot - at));
            for (size_t i = at; i < dot; ++i) U8(static_cast<unsigned char>(name[i]));
            at = dot + 1;
        }
        return *this;
    }
    Msg& Name(const std::string& name) { return Labels(name).U8(0); }
    Msg& Ptr(unsigned offset) { return U16(0xC000 | offset); }
    Msg& Question(const std::string& name) { return Name(name).U16(1).U16(1); }
    // Type, class IN, TTL, data length; the data follows.
    Msg& Fixed(unsigned type, unsigned dataLength) { return U16(type).U16(1).U32(300).U16(dataLength); }
    Msg& A(const char* dotted) {
        Fixed(1, 4);
        uint32_t a = inet_addr(dotted);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&a);
        return U8(p[0]).U8(p[1]).U8(p[2]).U8(p[3]);
    }
    int size() const { return static_cast<int>(b.size()); }

    Bytes b;
};

constexpr unsigned kAnswer = 0x8000;  // QR, all else clear
constexpr unsigned kQuestionAt = 12;

uint32_t Ip(const char* dotted) {
    return inet_addr(dotted);
}

// The checksum as the RFC writes it: big-endian 16-bit words (an odd last
// byte padded with 0), summed, folded, complemented; in wire byte order.
Bytes SlowSum(const Bytes& data) {
    uint64_t s = 0;
    for (size_t i = 0; i < data.size(); i += 2)
        s += static_cast<unsigned>(data[i] << 8) | (i + 1 < data.size() ? data[i + 1] : 0);
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    s = ~s & 0xFFFF;
    return {static_cast<unsigned char>(s >> 8), static_cast<unsigned char>(s)};
}

Bytes SumBytes(uint16_t sum) {
    return {static_cast<unsigned char>(sum), static_cast<unsigned char>(sum >> 8)};
}

// Whether the sum over data (its checksum in place) checks out.
bool Verifies(const Bytes& data) {
    return SlowSum(data) == Bytes({0, 0});
}

Bytes PseudoHeader(const unsigned char* ip, unsigned proto, unsigned n) {
    Bytes b(ip + 12, ip + 20);
    b.push_back(0);
    b.push_back(static_cast<unsigned char>(proto));
    b.push_back(static_cast<unsigned char>(n >> 8));
    b.push_back(static_cast<unsigned char>(n));
    return b;
}

Bytes Cat(Bytes a, const unsigned char* p, size_t n) {
    a.insert(a.end(), p, p + n);
    return a;
}

// An IPv4 packet of n bytes: header length ihl words, protocol proto, the
// rest random.
Bytes RandomPacket(std::mt19937& rng, int n, int ihl, unsigned proto) {
    Bytes p(static_cast<size_t>(n));
    for (auto& c : p) c = static_cast<unsigned char>(rng());
    p[0] = static_cast<unsigned char>(0x40 | ihl);
    p[9] = static_cast<unsigned char>(proto);
    return p;
}

Bytes Contents(const CKxMemBuffer& b) {
    return b.GetSize() ? Bytes(b.GetData(), b.GetData() + b.GetSize()) : Bytes();
}

sockaddr_in Addr(const char* dotted, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(dotted);
    a.sin_port = htons(port);
    return a;
}

}  // namespace

// ---- ParseDnsResponse -----------------------------------------------------

TEST(ParseDnsResponse, Table) {
    // A CNAME to a name that points back at the question, then two A records.
    Msg cname;
    cname.Header(kAnswer | 0x0180, 1, 3).Question("www.example.com");
    cname.Ptr(kQuestionAt).Fixed(5, 6).Labels("cdn").Ptr(kQuestionAt + 4);
    const unsigned cdnAt = static_cast<unsigned>(cname.size() - 6);
    cname.Ptr(cdnAt).A("10.1.2.3").Ptr(cdnAt).A("10.1.2.4");

    auto single = [](unsigned flags) {
        Msg m;
        m.Header(flags, 1, 1).Question("a.bc").Ptr(kQuestionAt).A("1.2.3.4");
        return m;
    };
    Msg noAnswers;
    noAnswers.Header(kAnswer, 1, 0).Question("a.bc");
    Msg noQuestion;
    noQuestion.Header(kAnswer, 0, 1).Name("a.bc").A("5.6.7.8");
    Msg compressedQuestion;
    compressedQuestion.Header(kAnswer, 2, 1)
        .Question("a.bc")
        .Ptr(kQuestionAt)
        .U16(1)
        .U16(1)
        .Name("x")
        .A("1.1.1.1");
    Msg shortA, longA;
    shortA.Header(kAnswer, 0, 1).Name("a").Fixed(1, 3).U8(1).U8(2).U8(3);
    longA.Header(kAnswer, 0, 2).Name("a").Fixed(1, 5).U32(0x01020304).U8(5).Name("a").A("9.9.9.9");
    Msg otherTypes;
    otherTypes.Header(kAnswer, 0, 3).Name("a").Fixed(28, 16);
    for (int i = 0; i < 16; ++i) otherTypes.U8(i);
    otherTypes.Name("a").A("7.7.7.7").Name("a").Fixed(16, 3).U8(2).U8('h').U8('i');
    Msg badCname;  // the CNAME's name runs past its data
    badCname.Header(kAnswer, 0, 2).Name("a").Fixed(5, 3).U8(5).U8('a').U8('b').Name("a").A("1.1.1.1");
    Msg dataPastEnd;
    dataPastEnd.Header(kAnswer, 0, 1).Name("a").Fixed(1, 4).U8(1).U8(2);
    Msg ownerAtEnd;
    ownerAtEnd.Header(kAnswer, 0, 1).Name("a");
    // 128 text bytes and the NUL do not fit the parser's 128-byte buffer; 127 do.
    const std::string l31(31, 'x'), three = l31 + "." + l31 + "." + l31 + ".";
    Msg longName;
    longName.Header(kAnswer, 0, 1).Name(three + std::string(32, 'y')).A("1.1.1.1");
    Msg nameFits;
    nameFits.Header(kAnswer, 0, 1).Name(three + l31).A("2.2.2.2");

    struct Row {
        const char* what;
        Bytes msg;
        bool ok;
        std::vector<uint32_t> addrs;
    };
    const Row rows[] = {
        {"CNAME then two A", cname.b, true, {Ip("10.1.2.3"), Ip("10.1.2.4")}},
        {"AA, RD and RA set", single(kAnswer | 0x0400 | 0x0100 | 0x0080).b, true, {Ip("1.2.3.4")}},
        {"AD set", single(kAnswer | 0x0020).b, false, {}},
        {"CD set", single(kAnswer | 0x0010).b, false, {}},
        {"Z set", single(kAnswer | 0x0040).b, false, {}},
        {"TC set", single(kAnswer | 0x0200).b, false, {}},
        {"opcode 2", single(kAnswer | 0x1000).b, false, {}},
        {"QR clear", single(0x0100).b, false, {}},
        {"NXDOMAIN", single(kAnswer | 3).b, false, {}},
        {"SERVFAIL", single(kAnswer | 2).b, false, {}},
        {"NOERROR without answers", noAnswers.b, false, {}},
        {"no question", noQuestion.b, true, {Ip("5.6.7.8")}},
        {"compressed question", compressedQuestion.b, false, {}},
        {"A of 3 bytes", shortA.b, false, {}},
        {"A of 5 bytes", longA.b, false, {}},
        {"AAAA and TXT skipped", otherTypes.b, true, {Ip("7.7.7.7")}},
        {"CNAME data not a name", badCname.b, false, {}},
        {"A data past the end", dataPastEnd.b, false, {}},
        {"owner name at the end", ownerAtEnd.b, false, {}},
        {"name of 128 bytes", longName.b, false, {}},
        {"name of 127 bytes", nameFits.b, true, {Ip("2.2.2.2")}},
        {"11 bytes", Bytes(11, 0), false, {}},
    };
    for (const Row& r : rows) {
        std::vector<uint32_t> list = {0xDEADBEEF};
        EXPECT_EQ(ParseDnsResponse(r.msg.data(), static_cast<int>(r.msg.size()), list), r.ok) << r.what;
        EXPECT_EQ(list, r.addrs) << r.what;
    }
}

TEST(ParseDnsResponse, EveryCutFails) {
    Msg m;
    m.Header(kAnswer, 1, 3).Question("www.example.com");
    m.Ptr(kQuestionAt).Fixed(5, 6).Labels("cdn").Ptr(kQuestionAt + 4);
    m.Ptr(kQuestionAt).A("10.1.2.3").Ptr(kQuestionAt).A("10.1.2.4");
    std::vector<uint32_t> list;
    ASSERT_TRUE(ParseDnsResponse(m.b.data(), m.size(), list));
    for (int n = 0; n < m.size(); ++n) {
        // A copy of exactly n bytes, so a read past them is seen by ASan.
        Bytes cut(m.b.begin(), m.b.begin() + n);
        EXPECT_FALSE(ParseDnsResponse(cut.data(), n, list)) << n;
        EXPECT_TRUE(list.empty()) << n;
    }
}

// ---- DnsReadName ----------------------------------------------------------

TEST(DnsReadName, Table) {
    // Twelve bytes of header, then the name bytes of each row from offset 12.
    struct Row {
        const char* what;
        Bytes name;
        int start;  // where the name starts in those bytes
        bool withStart;
        bool ok;
        const char* text;
        int length;  // the bytes the name takes at its start
    };
    auto at = [](std::initializer_list<unsigned> v) {
        Bytes b;
        for (unsigned x : v) b.push_back(static_cast<unsigned char>(x));
        return b;
    };
    const Row rows[] = {
        {"plain", at({1, 'a', 2, 'b', 'c', 0}), 0, false, true, "a.bc", 6},
        {"root", at({0}), 0, false, true, "", 1},
        {"pointer back", at({1, 'a', 0, 1, 'x', 0xC0, 12}), 3, true, true, "x.a", 4},
        {"pointer to pointer", at({1, 'a', 0, 0xC0, 12, 1, 'y', 0xC0, 15}), 5, true, true, "y.a", 4},
        {"pointer without start", at({1, 'a', 0, 1, 'x', 0xC0, 12}), 3, false, false, nullptr, 0},
        {"pointer to itself", at({0xC0, 12}), 0, true, false, nullptr, 0},
        {"pointer pair", at({0xC0, 14, 0xC0, 12}), 2, true, false, nullptr, 0},
        {"forward pointer", at({0xC0, 14, 1, 'a', 0}), 0, true, false, nullptr, 0},
        {"loop through a label", at({1, 'a', 0xC0, 12}), 0, true, false, nullptr, 0},
        {"pointer past the start", at({0xFF, 0xFF}), 0, true, false, nullptr, 0},
        {"one pointer byte", at({1, 'a', 0xC0}), 0, true, false, nullptr, 0},
        {"label past the end", at({3, 'a', 'b'}), 0, false, false, nullptr, 0},
        {"no end byte", at({1, 'a'}), 0, false, false, nullptr, 0},
        {"64-type label bits", at({0x41, 'a', 0}), 0, true, false, nullptr, 0},
    };
    for (const Row& r : rows) {
        Bytes m(12, 0);
        m.insert(m.end(), r.name.begin(), r.name.end());
        char buf[64];
        int n = -1;
        const bool ok = DnsReadName(m.data() + 12 + r.start, &n, buf, sizeof buf,
                                    r.withStart ? m.data() : nullptr, m.data() + m.size());
        EXPECT_EQ(ok, r.ok) << r.what;
        if (ok && r.ok) {
            EXPECT_STREQ(buf, r.text) << r.what;
            EXPECT_EQ(n, r.length) << r.what;
        }
    }
}

TEST(DnsReadName, NameAndBufferLimits) {
    // 255 bytes on the wire: four labels of 62 and the end byte is 4 x 63 + 1
    // = 253, plus one of 1: 255.
    auto name = [](int last) {
        Msg m;
        std::string text;
        for (int i = 0; i < 4; ++i) text += std::string(62, static_cast<char>('a' + i)) + ".";
        m.Name(text + std::string(static_cast<size_t>(last), 'z'));
        return m.b;
    };
    char buf[300];
    int n = 0;
    Bytes fits = name(1);
    ASSERT_EQ(fits.size(), 255u);
    EXPECT_TRUE(DnsReadName(fits.data(), &n, buf, sizeof buf, nullptr, fits.data() + fits.size()));
    EXPECT_EQ(n, 255);
    EXPECT_EQ(strlen(buf), 253u);
    Bytes over = name(2);
    EXPECT_FALSE(DnsReadName(over.data(), &n, buf, sizeof buf, nullptr, over.data() + over.size()));

    // The text and its NUL: "a.bc" needs 5 bytes.
    const Bytes abc = {1, 'a', 2, 'b', 'c', 0};
    EXPECT_TRUE(DnsReadName(abc.data(), &n, buf, 5, nullptr, abc.data() + abc.size()));
    EXPECT_FALSE(DnsReadName(abc.data(), &n, buf, 4, nullptr, abc.data() + abc.size()));
    EXPECT_FALSE(DnsReadName(abc.data(), &n, buf, 0, nullptr, abc.data() + abc.size()));
    EXPECT_FALSE(DnsReadName(abc.data(), &n, nullptr, 5, nullptr, abc.data() + abc.size()));
    EXPECT_FALSE(DnsReadName(abc.data(), nullptr, buf, 5, nullptr, abc.data() + abc.size()));
    EXPECT_FALSE(DnsReadName(nullptr, &n, buf, 5, nullptr, abc.data() + abc.size()));
}

// ---- GetDnsQueryName ------------------------------------------------------

TEST(GetDnsQueryName, Table) {
    Msg query;
    query.Header(0x0100, 1, 0, 0xABCD).Question("Www.Example.com");
    Msg noEnd;
    noEnd.Header(0x0100, 1, 0).Labels("a.bc");
    Msg cut;
    cut.Header(0x0100, 1, 0).U8(5).U8('a').U8('b');
    Msg pointer;  // 0xC0 is a label length here, and 192 bytes do not follow
    pointer.Header(0x0100, 1, 0).U8(0xC0).U8(12).U8(0);
    Msg root;
    root.Header(0x0100, 1, 0).U8(0);
    struct Row {
        const char* what;
        Bytes msg;
        const char* name;
    };
    const Row rows[] = {
        {"query", query.b, "Www.Example.com"},
        {"no end byte", noEnd.b, ""},
        {"label past the end", cut.b, ""},
        {"pointer", pointer.b, ""},
        {"root", root.b, ""},
        {"header only", Bytes(12, 0), ""},
        {"11 bytes", Bytes(11, 0), ""},
    };
    for (const Row& r : rows) {
        uint16_t id = 7;
        CKxStringA name = GetDnsQueryName(r.msg.data(), static_cast<int>(r.msg.size()), &id);
        EXPECT_STREQ(name.c_str(), r.name) << r.what;
    }
    uint16_t id = 0;
    GetDnsQueryName(query.b.data(), query.size(), &id);
    const unsigned char* idBytes = reinterpret_cast<const unsigned char*>(&id);
    EXPECT_EQ(idBytes[0], 0xAB);  // as stored
    EXPECT_EQ(idBytes[1], 0xCD);
    id = 7;
    GetDnsQueryName(cut.b.data(), cut.size(), &id);
    EXPECT_EQ(id, 7) << "a failed read stores no id";
}

// ---- BuildDnsQuery --------------------------------------------------------

TEST(BuildDnsQuery, WritesTheQuery) {
    CKxMemBuffer b;
    ASSERT_TRUE(BuildDnsQuery(&b, 0x1234, "a.bc"));
    const Bytes want = {0x34, 0x12, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 2, 'b', 'c', 0, 0, 1, 0, 1};
    EXPECT_EQ(Contents(b), want);
    EXPECT_EQ(b.GetPos(), 0);
}

TEST(BuildDnsQuery, NamesTable) {
    const std::string l63(63, 'q'), l64(64, 'q');
    const std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'r');
    struct Row {
        std::string name;
        bool ok;
    };
    const Row rows[] = {
        {"example.com", true}, {"x", true},   {l63, true},     {n253, true},
        {n253 + "s", false},   {l64, false},  {"", false},     {".", false},
        {"a.", false},         {".a", false}, {"a..b", false}, {"a." + l64 + ".b", false},
    };
    for (const Row& r : rows) {
        CKxMemBuffer b(40);
        EXPECT_EQ(BuildDnsQuery(&b, 1, r.name.c_str()), r.ok) << r.name;
        if (r.ok) {
            ASSERT_EQ(b.GetSize(), static_cast<int>(r.name.size()) + 18) << r.name;
            // The name reads back from the query.
            EXPECT_STREQ(GetDnsQueryName(b.GetData(), b.GetSize(), nullptr).c_str(), r.name.c_str());
        } else {
            EXPECT_EQ(b.GetSize(), 0) << r.name;
        }
    }
    CKxMemBuffer b(40);
    EXPECT_FALSE(BuildDnsQuery(&b, 1, nullptr));
    EXPECT_EQ(b.GetSize(), 0);
}

// ---- checksums ------------------------------------------------------------

TEST(IpCheckSum, FoldRepeats) {
    // 0xFFFF + 0xFFFF + 0x0001 = 0x1FFFF; folded once 0x10000, twice 0x0001.
    CIpCheckSum s;
    const unsigned char words[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01};
    s.Add(words, sizeof words);
    EXPECT_EQ(SumBytes(s.GetSum()), Bytes({0xFF, 0xFE}));
    EXPECT_EQ(CIpCheckSum().GetSum(), 0xFFFF);
}

TEST(IpCheckSum, PiecesMatchTheSlowSum) {
    std::mt19937 rng(1165);
    for (int round = 0; round < 400; ++round) {
        const int n = static_cast<int>(rng() % 3000);
        Bytes data(static_cast<size_t>(n));
        for (auto& c : data) c = static_cast<unsigned char>(round % 50 == 0 ? 0xFF : rng());
        CIpCheckSum whole;
        whole.Add(data.data(), n);
        ASSERT_EQ(SumBytes(whole.GetSum()), SlowSum(data)) << n;
        // The same stream in random pieces, odd ones included.
        CIpCheckSum pieces;
        for (int at = 0; at < n;) {
            const int k = std::min(n - at, static_cast<int>(rng() % 9));
            if (k == 1 && rng() % 2)
                pieces.AddU8(data[static_cast<size_t>(at)]);
            else
                pieces.Add(data.data() + at, k);
            at += k;
        }
        ASSERT_EQ(pieces.GetSum(), whole.GetSum()) << n;
    }
}

TEST(SetPacketChecksums, RandomPacketsVerify) {
    std::mt19937 rng(20);
    const unsigned protos[] = {6, 17, 1, 47};
    for (int round = 0; round < 2000; ++round) {
        const unsigned proto = protos[round % 4];
        const int ihl = 5 + static_cast<int>(rng() % 11);
        const int n = ihl * 4 + 18 + static_cast<int>(rng() % 1500);
        Bytes p = RandomPacket(rng, n, ihl, proto);
        // Guard bytes behind the packet must not change.
        Bytes guarded = p;
        guarded.resize(p.size() + 16, 0x5A);
        SetPacketChecksums(guarded.data(), n);
        ASSERT_EQ(Bytes(guarded.begin() + n, guarded.end()), Bytes(16, 0x5A));
        guarded.resize(static_cast<size_t>(n));
        const int h = ihl * 4;
        ASSERT_TRUE(Verifies(Bytes(guarded.begin(), guarded.begin() + h))) << round;
        const unsigned char* t = guarded.data() + h;
        const size_t tn = static_cast<size_t>(n - h);
        int sumAt = -1;
        if (proto == 6) {
            ASSERT_TRUE(Verifies(Cat(PseudoHeader(guarded.data(), 6, static_cast<unsigned>(tn)), t, tn)))
                << round;
            sumAt = 16;
        } else if (proto == 17) {
            ASSERT_TRUE(Verifies(Cat(PseudoHeader(guarded.data(), 17, static_cast<unsigned>(tn)), t, tn)))
                << round;
            sumAt = 6;
        } else if (proto == 1) {
            ASSERT_TRUE(Verifies(Bytes(t, t + tn))) << round;
            sumAt = 2;
        }
        // Nothing but the checksum fields changed.
        for (int i = 0; i < n; ++i) {
            const bool field = i == 10 || i == 11 || (sumAt >= 0 && (i == h + sumAt || i == h + sumAt + 1));
            if (!field) {
                ASSERT_EQ(guarded[static_cast<size_t>(i)], p[static_cast<size_t>(i)]) << round << " " << i;
            }
        }
    }
}

TEST(SetPacketChecksums, ShortAndBadHeaders) {
    std::mt19937 rng(7);
    struct Row {
        const char* what;
        int length;
        int ihl;
        unsigned proto;
        bool header;     // the header checksum is written
        bool transport;  // the transport checksum is written
    };
    const Row rows[] = {
        {"19 bytes", 19, 5, 17, false, false},       {"header length 16", 40, 4, 17, false, false},
        {"header length 0", 40, 0, 6, false, false}, {"header past the end", 40, 15, 17, false, false},
        {"TCP of 17 bytes", 37, 5, 6, true, false},  {"TCP of 18 bytes", 38, 5, 6, true, true},
        {"UDP of 7 bytes", 27, 5, 17, true, false},  {"UDP of 8 bytes", 28, 5, 17, true, true},
        {"ICMP of 3 bytes", 23, 5, 1, true, false},  {"ICMP of 4 bytes", 24, 5, 1, true, true},
        {"header alone", 20, 5, 6, true, false},
    };
    for (const Row& r : rows) {
        Bytes p = RandomPacket(rng, 64, r.ihl, r.proto);
        p[10] = p[11] = 0xEE;
        const int at = 20 + (r.proto == 6 ? 16 : r.proto == 17 ? 6 : 2);
        p[static_cast<size_t>(at)] = p[static_cast<size_t>(at) + 1] = 0xEE;
        Bytes out = p;
        SetPacketChecksums(out.data(), r.length);
        // Bytes past the length are never touched, nor any but the fields.
        for (size_t i = 0; i < out.size(); ++i) {
            const bool headerField = i == 10 || i == 11;
            const bool transportField = i == static_cast<size_t>(at) || i == static_cast<size_t>(at) + 1;
            if (headerField && r.header) continue;
            if (transportField && r.transport) continue;
            ASSERT_EQ(out[i], p[i]) << r.what << " byte " << i;
        }
        if (r.header) {
            EXPECT_TRUE(Verifies(Bytes(out.begin(), out.begin() + 20))) << r.what;
        }
    }
    SetPacketChecksums(nullptr, 40);  // no crash
}

// ---- UDP part of packets --------------------------------------------------

// An IPv6+UDP datagram of n bytes (n >= 48), random but for the version and
// next header.
Bytes RandomUdp6(std::mt19937& rng, int n) {
    Bytes p(static_cast<size_t>(n));
    for (auto& c : p) c = static_cast<unsigned char>(rng());
    p[0] = 0x60;
    p[6] = 17;
    return p;
}

// The IPv6 pseudo-header of a UDP part of n bytes.
Bytes PseudoHeader6(const Bytes& p, unsigned n) {
    Bytes b(p.begin() + 8, p.begin() + 40);
    const unsigned char len[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                  static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    b.insert(b.end(), len, len + 4);
    b.insert(b.end(), {0, 0, 0, 17});
    return b;
}

TEST(SetUdp6Checksum, RandomDatagramsVerifyAndOnlyTheFieldChanges) {
    std::mt19937 rng(6);
    for (int round = 0; round < 1000; ++round) {
        const int n = 48 + static_cast<int>(rng() % 1500);
        const Bytes p = RandomUdp6(rng, n);
        Bytes q = p;
        q.resize(p.size() + 8, 0x5A);
        SetUdp6Checksum(q.data(), n);
        ASSERT_EQ(Bytes(q.begin() + n, q.end()), Bytes(8, 0x5A));
        q.resize(p.size());
        ASSERT_TRUE(Verifies(
            Cat(PseudoHeader6(q, static_cast<unsigned>(n - 40)), q.data() + 40, static_cast<size_t>(n - 40))))
            << round;
        for (int i = 0; i < n; ++i) {
            if (i != 46 && i != 47) {
                ASSERT_EQ(q[static_cast<size_t>(i)], p[static_cast<size_t>(i)]) << i;
            }
        }
    }
}

TEST(SetUdp6Checksum, ZeroSumIsSentAsAllOnes) {
    std::mt19937 rng(9);
    Bytes p = RandomUdp6(rng, 60);
    // Two payload bytes chosen so that the whole sum folds to 0xFFFF, whose
    // complement is 0.
    p[58] = p[59] = 0;
    p[46] = p[47] = 0;
    uint64_t s = 0;
    const Bytes all = Cat(PseudoHeader6(p, 20), p.data() + 40, 20);
    for (size_t i = 0; i < all.size(); i += 2) s += static_cast<unsigned>(all[i] << 8 | all[i + 1]);
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    const unsigned fill = 0xFFFF - static_cast<unsigned>(s);
    p[58] = static_cast<unsigned char>(fill >> 8);
    p[59] = static_cast<unsigned char>(fill);
    SetUdp6Checksum(p.data(), 60);
    EXPECT_EQ(p[46], 0xFF);
    EXPECT_EQ(p[47], 0xFF);
}

TEST(SetUdp6Checksum, LeavesOtherPacketsAlone) {
    std::mt19937 rng(3);
    struct Row {
        const char* what;
        int n;
        unsigned char version;
        unsigned char next;
    } rows[] = {{"too short", 47, 0x60, 17},
                {"IPv4", 60, 0x45, 17},
                {"TCP", 60, 0x60, 6},
                {"hop-by-hop", 60, 0x60, 0}};
    for (const Row& r : rows) {
        Bytes p = RandomUdp6(rng, 60);
        p[0] = r.version;
        p[6] = r.next;
        const Bytes before = p;
        SetUdp6Checksum(p.data(), r.n);
        EXPECT_EQ(p, before) << r.what;
    }
}

TEST(GetUdpPayload, Table) {
    auto packet = [](int n, unsigned first, unsigned proto) {
        Bytes p(static_cast<size_t>(n), 0);
        p[0] = static_cast<unsigned char>(first);
        if (n > 9) p[9] = static_cast<unsigned char>(proto);
        return p;
    };
    struct Row {
        const char* what;
        Bytes p;
        int header;  // offset of the UDP header, -1 for none
        bool payload;
    };
    const Row rows[] = {
        {"IPv4 UDP", packet(40, 0x45, 17), 20, true},
        {"IPv4 UDP with options", packet(40, 0x46, 17), 24, true},
        {"UDP header alone", packet(28, 0x45, 17), 20, true},
        {"7 UDP bytes", packet(27, 0x45, 17), -1, false},
        {"IPv4 TCP", packet(60, 0x45, 6), -1, false},
        {"header length 16", packet(40, 0x44, 17), -1, false},
        {"header past the end", packet(40, 0x4F, 17), -1, false},
        {"19 bytes", packet(19, 0x45, 17), -1, false},
        {"IPv6", packet(60, 0x60, 58), 40, false},
        {"IPv6 of 47 bytes", packet(47, 0x60, 17), -1, false},
    };
    for (const Row& r : rows) {
        // An exact copy, so ASan sees any read past it.
        Bytes p = r.p;
        const int n = static_cast<int>(p.size());
        const unsigned char* h = GetUdpHeader(p.data(), n);
        EXPECT_EQ(h ? static_cast<int>(h - p.data()) : -1, r.header) << r.what;
        unsigned char* payload = nullptr;
        int length = -1;
        EXPECT_EQ(GetUdpPayload(p.data(), n, &payload, &length, nullptr, nullptr), r.payload) << r.what;
        if (r.payload) {
            EXPECT_EQ(payload, p.data() + r.header + 8) << r.what;
            EXPECT_EQ(length, n - r.header - 8) << r.what;
        } else {
            EXPECT_EQ(payload, nullptr) << r.what;
            EXPECT_EQ(length, 0) << r.what;
        }
    }
    EXPECT_EQ(GetUdpHeader(static_cast<unsigned char*>(nullptr), 40), nullptr);
}

TEST(GetUdpPayload, GivesBothEnds) {
    CKxMemBuffer b;
    const char text[] = "hello";
    ASSERT_TRUE(BuildUdpPacket(&b, Addr("10.0.0.53", 53), Addr("192.168.1.9", 40001), text, 5));
    sockaddr_in src{}, dst{};
    unsigned char* payload = nullptr;
    int n = 0;
    ASSERT_TRUE(GetUdpPayload(b.GetData(), b.GetSize(), &payload, &n, &src, &dst));
    EXPECT_STREQ(SockAddrToString(src).c_str(), "192.168.1.9:40001");
    EXPECT_STREQ(SockAddrToString(dst).c_str(), "10.0.0.53:53");
    EXPECT_EQ(src.sin_family, AF_INET);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), 5), "hello");
}

// ---- BuildUdpPacket -------------------------------------------------------

TEST(BuildUdpPacket, LayoutAndChecksums) {
    std::mt19937 rng(3);
    for (int n : {0, 1, 2, 13, 512, 1471, KX_UDP_MAX_PAYLOAD}) {
        Bytes payload(static_cast<size_t>(n));
        for (auto& c : payload) c = static_cast<unsigned char>(rng());
        CKxMemBuffer b;
        ASSERT_TRUE(BuildUdpPacket(&b, Addr("10.9.8.7", 53), Addr("172.16.0.2", 5353), payload.data(), n))
            << n;
        ASSERT_EQ(b.GetSize(), n + 28);
        EXPECT_EQ(b.GetPos(), 0);
        const Bytes p = Contents(b);
        EXPECT_EQ(p[0], 0x45);
        EXPECT_EQ(p[1], 0);
        EXPECT_EQ((p[2] << 8 | p[3]), n + 28);
        EXPECT_EQ((p[6] << 8 | p[7]), 0) << "no fragment";
        EXPECT_EQ(p[8], 128);
        EXPECT_EQ(p[9], 17);
        EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 20), Bytes({172, 16, 0, 2, 10, 9, 8, 7}));
        EXPECT_EQ(Bytes(p.begin() + 20, p.begin() + 24), Bytes({0x14, 0xE9, 0, 53}));
        EXPECT_EQ((p[24] << 8 | p[25]), n + 8);
        EXPECT_EQ(Bytes(p.begin() + 28, p.end()), payload);
        EXPECT_TRUE(Verifies(Bytes(p.begin(), p.begin() + 20)));
        EXPECT_TRUE(Verifies(Cat(PseudoHeader(p.data(), 17, static_cast<unsigned>(n + 8)), p.data() + 20,
                                 static_cast<size_t>(n + 8))));
    }
    CKxMemBuffer b(64);
    Bytes big(KX_UDP_MAX_PAYLOAD + 1);
    EXPECT_FALSE(
        BuildUdpPacket(&b, Addr("10.0.0.1", 1), Addr("10.0.0.2", 2), big.data(), KX_UDP_MAX_PAYLOAD + 1));
    EXPECT_EQ(b.GetSize(), 0);
}

// A built datagram sent through a raw socket (the header as written) reaches
// a UDP socket on 127.0.0.1 from the address it names; the same datagram
// with one checksum byte changed is dropped by the receiving stack. The bad
// one goes first, so the first datagram to arrive tells.
TEST(BuildUdpPacket, RawSocketToLoopback) {
    int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (raw < 0 && (errno == EPERM || errno == EACCES)) GTEST_SKIP() << "needs CAP_NET_RAW for a raw socket";
    ASSERT_GE(raw, 0) << strerror(errno);
    int on = 1;
    ASSERT_EQ(setsockopt(raw, IPPROTO_IP, IP_HDRINCL, &on, sizeof on), 0);
    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(rx, 0);
    sockaddr_in at = Addr("127.0.0.1", 0);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&at), &len), 0);
    const sockaddr_in from = Addr("127.0.0.1", 40053);

    auto send = [&](const char* text, bool spoil) {
        CKxMemBuffer b;
        ASSERT_TRUE(BuildUdpPacket(&b, at, from, text, static_cast<int>(strlen(text))));
        if (spoil) b.GetData()[27] ^= 0x01;
        ASSERT_EQ(sendto(raw, b.GetData(), static_cast<size_t>(b.GetSize()), 0,
                         reinterpret_cast<const sockaddr*>(&at), sizeof at),
                  b.GetSize())
            << strerror(errno);
    };
    send("spoiled", true);
    send("good one", false);

    pollfd pfd = {rx, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "nothing arrived";
    char got[64] = {};
    sockaddr_in peer{};
    len = sizeof peer;
    const ssize_t n = recvfrom(rx, got, sizeof got - 1, 0, reinterpret_cast<sockaddr*>(&peer), &len);
    EXPECT_STREQ(got, "good one");
    EXPECT_EQ(n, 8);
    EXPECT_STREQ(SockAddrToString(peer).c_str(), "127.0.0.1:40053");
    close(rx);
    close(raw);
}

// ---- CLocalDnsInfo --------------------------------------------------------

TEST(LocalDnsInfo, OneSharedRecord) {
    CLocalDnsInfo* info = CLocalDnsInfo::GetInstance();
    ASSERT_EQ(info, CLocalDnsInfo::GetInstance());
    EXPECT_EQ(info->GetLocalIp().load(), 0u);
    EXPECT_EQ(info->GetDns1().load(), 0u);
    EXPECT_EQ(info->GetDns2().load(), 0u);
    // Written and read by several threads at once (checked by TSan).
    std::vector<std::thread> threads;
    for (uint32_t t = 1; t <= 4; ++t)
        threads.emplace_back([t] {
            CLocalDnsInfo* p = CLocalDnsInfo::GetInstance();
            for (uint32_t i = 0; i < 1000; ++i) {
                p->GetDns1() = t;
                p->GetDns2().store(p->GetDns1().load() + 1);
                p->GetLocalIp().fetch_add(1);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(info->GetLocalIp().load(), 4000u);
    EXPECT_GE(info->GetDns1().load(), 1u);
    EXPECT_LE(info->GetDns1().load(), 4u);
}
