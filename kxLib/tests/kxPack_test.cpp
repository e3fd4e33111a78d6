// Tests of packed files.
//
// kPack0, kPack40 and kPack20000 come from the independent reference;
// regenerate them with  python3 tests/reference/pack_ref.py
// The damaged packs are built the way LevelDB's log tests damage records:
// open the pack as a reader sees it, change a field, fix the CRC, close it.
#include "kxLib/kxPack.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kxLib/kxCodec.h"
#include "kxLib/kxCrc32.h"
#include "kxLib/kxTea.h"
#include "kxLib/tests/kxTestDir.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The reference's content: no 4-byte run repeats, so LZ4 keeps it as literals.
Bytes Content(int n) {
    Bytes b(n);
    uint32_t x = 1;
    for (int i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<unsigned char>((x >> 16) & 0xFF);
    }
    return b;
}

Bytes FromHex(const std::string& h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

Bytes Of(const CKxMemBuffer& m) {
    return m.GetSize() ? Bytes(m.GetData(), m.GetData() + m.GetSize()) : Bytes();
}

void Load(CKxMemBuffer& m, const Bytes& b) {
    m.SetSize(static_cast<int>(b.size()));
    if (!b.empty()) memcpy(m.GetData(), b.data(), b.size());
    m.Rewind();
}

std::string Narrow(const CKxStringW& w) {
    return KxWideToUtf8(w.c_str()).c_str();
}
CKxStringW Wide(const std::string& s) {
    return KxUtf8ToWide(s.c_str());
}

Bytes Pack(const Bytes& content, uint32_t nRandom = 0x01020304) {
    CKxMemBuffer out;
    EXPECT_EQ(PackBuffer(content.data(), static_cast<int>(content.size()), nRandom, out), 1);
    return Of(out);
}

// ---- helpers that damage a pack as a reader sees it

// The compressed buffer under the enciphered head, and back.
Bytes OpenPack(Bytes p) {
    TeaEncryptBuffer(p.data(), std::min<int>(static_cast<int>(p.size()), kx::kPackedFileHeadBytes),
                     kx::kPackedFileKey, 1);
    return p;
}
Bytes ClosePack(Bytes b) {
    TeaDecryptBuffer(b.data(), std::min<int>(static_cast<int>(b.size()), kx::kPackedFileHeadBytes),
                     kx::kPackedFileKey, 1);
    return b;
}
void SetU32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
void FixCrc(Bytes& b) {
    SetU32(b, b.size() - 4, Crc32(b.data(), static_cast<int>(b.size()) - 4));
}

// A pack of any plain record: compressed with its CRC, head enciphered.
Bytes PackRecord(const Bytes& record) {
    CKxMemBuffer m;
    Load(m, record);
    EXPECT_EQ(m.Compress(1), 1);
    return ClosePack(Of(m));
}
Bytes Record(uint32_t tag, uint32_t len, const Bytes& content) {
    Bytes r(12 + content.size());
    SetU32(r, 0, 7);
    SetU32(r, 4, tag);
    SetU32(r, 8, len);
    std::copy(content.begin(), content.end(), r.begin() + 12);
    return r;
}

// ---- golden packs

const char kPack0[] = "12f287a657ad4a2272832ddd27329662a48f4ea9c9";
const char kPack40[] =
    "a4275cfa1cc878b6c23c0841e331dffb736641d18d459d365290e8ac210d2fdb"
    "3d8a92152d42f5c4a281930a9d9074a4d50d5b6cf26e004d3824a6b06bc0";
const int kPack20000Len = 20100;
const char kPack20000Sha[] = "409f8dfa4937ac5d669ab723d0a64521a7a0e6adf15c3d99e4f990618630d27f";

TEST(PackBuffer, GoldenPacksBothWays) {
    EXPECT_EQ(Pack({}), FromHex(kPack0));
    EXPECT_EQ(Pack({}).size(), 21u);
    EXPECT_EQ(Pack(Content(40)), FromHex(kPack40));
    Bytes big = Pack(Content(20000));
    EXPECT_EQ(static_cast<int>(big.size()), kPack20000Len);
    EXPECT_EQ(Narrow(Sha256Hex(big.data(), big.size())), kPack20000Sha);

    struct Row {
        Bytes packed;
        Bytes content;
    };
    const Row rows[] = {{FromHex(kPack0), {}}, {FromHex(kPack40), Content(40)}, {big, Content(20000)}};
    for (const Row& r : rows) {
        CKxMemBuffer packed, content;
        Load(packed, r.packed);
        ASSERT_EQ(UnpackBuffer(packed, content), 1) << r.content.size();
        EXPECT_EQ(Of(content), r.content);
        EXPECT_EQ(content.GetPos(), 0);
        EXPECT_EQ(Of(packed), r.packed);  // the input is not changed
    }
}

TEST(PackBuffer, RefusesANegativeOrOversizedContent) {
    CKxMemBuffer out;
    unsigned char b = 0;
    EXPECT_EQ(PackBuffer(&b, -1, 0, out), 0);
    EXPECT_EQ(PackBuffer(&b, KX_PACK_MAX_CONTENT + 1, 0, out), 0);
    EXPECT_EQ(out.GetSize(), 0);
}

TEST(UnpackBuffer, DamagedPacksFailAndLeaveTheContent) {
    const Bytes good40 = FromHex(kPack40);
    const Bytes good20000 = Pack(Content(20000));
    struct Row {
        std::string name;
        Bytes packed;
    };
    std::vector<Row> rows;
    {
        Bytes p = good20000;
        p[16384 + 100] ^= 0x01;
        rows.push_back({"a byte after the head", p});
        p = good20000;
        p[100] ^= 0x80;
        rows.push_back({"a byte in the head of the long pack", p});
        p = good40;
        p[10] ^= 0x01;
        rows.push_back({"a byte in the short pack", p});
    }
    for (size_t n = 0; n < good40.size(); n++)
        rows.push_back({"cut to " + std::to_string(n), Bytes(good40.begin(), good40.begin() + n)});
    rows.push_back({"wrong tag", PackRecord(Record(kx::kPackedFileTag ^ 1, 40, Content(40)))});
    rows.push_back({"length one more", PackRecord(Record(kx::kPackedFileTag, 41, Content(40)))});
    rows.push_back({"length one less", PackRecord(Record(kx::kPackedFileTag, 39, Content(40)))});
    rows.push_back({"record under 12 bytes", PackRecord(Bytes{1, 2, 3, 4, 0x17, 0x96, 0x51, 0x54, 0, 0, 0})});
    {
        Bytes b = OpenPack(good40);
        SetU32(b, 0, 0xFFFFFFFFu);
        FixCrc(b);
        rows.push_back({"announces 0xFFFFFFFF", ClosePack(b)});
    }
    {
        Bytes b = OpenPack(Pack(Content(990)));
        ASSERT_LE(b.size(), 1024u);
        SetU32(b, 0, CKxMemBuffer::MAX_UNPACKED_SIZE);
        FixCrc(b);
        rows.push_back({"1 KiB announcing 256 MiB", ClosePack(b)});
    }

    // The helpers themselves make good packs when nothing is changed.
    {
        CKxMemBuffer packed, content;
        Load(packed, PackRecord(Record(kx::kPackedFileTag, 40, Content(40))));
        ASSERT_EQ(UnpackBuffer(packed, content), 1);
        Bytes b = OpenPack(good40);
        FixCrc(b);
        Load(packed, ClosePack(b));
        ASSERT_EQ(UnpackBuffer(packed, content), 1);
        EXPECT_EQ(Of(content), Content(40));
    }

    const Bytes marker = {'k', 'e', 'e', 'p'};
    for (const Row& r : rows) {
        CKxMemBuffer packed, content;
        Load(packed, r.packed);
        Load(content, marker);
        content.Seek(2, KX_SEEK_BEGIN);
        EXPECT_EQ(UnpackBuffer(packed, content), 0) << r.name;
        EXPECT_EQ(Of(content), marker) << r.name;
        EXPECT_EQ(content.GetPos(), 2) << r.name;
    }
}

// ---- files

TEST(PackFile, TwoRunsDifferAndUnpackToTheInput) {
    KxTestDir d;
    Bytes in = Content(70000);
    WriteText(d / "in.bin", std::string(in.begin(), in.end()));
    ASSERT_EQ(PackFile(Wide(d / "in.bin"), Wide(d / "a.pack")), 1);
    ASSERT_EQ(PackFile(Wide(d / "in.bin"), Wide(d / "b.pack")), 1);
    EXPECT_NE(ReadText(d / "a.pack"), ReadText(d / "b.pack"));
    for (const char* name : {"a.pack", "b.pack"}) {
        CKxMemBuffer content;
        ASSERT_EQ(ReadPackedFile(Wide(d / name), content), 1) << name;
        EXPECT_EQ(Of(content), in) << name;
    }
    EXPECT_EQ(ReadText(d / "a.pack.tmp"), "<missing>");

    // An empty input, packed over an older output.
    WriteText(d / "empty", "");
    ASSERT_EQ(PackFile(Wide(d / "empty"), Wide(d / "a.pack")), 1);
    EXPECT_EQ(ReadText(d / "a.pack").size(), 21u);
    CKxMemBuffer content;
    ASSERT_EQ(ReadPackedFile(Wide(d / "a.pack"), content), 1);
    EXPECT_EQ(content.GetSize(), 0);
}

TEST(PackFile, FailuresLeaveNoFile) {
    KxTestDir d;
    WriteText(d / "in.bin", "some content");
    mkdir((d / "folder").c_str(), 0755);
    // The input is larger than any reader takes (a sparse file).
    {
        int fd = open((d / "huge").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, int64_t(KX_PACK_MAX_CONTENT) + 1), 0);
        close(fd);
    }
    struct Row {
        const char* name;
        std::string in, out;
    };
    const Row rows[] = {
        {"missing input", d / "nothing", d / "out.pack"},
        {"input is a folder", d / "folder", d / "out.pack"},
        {"input over the cap", d / "huge", d / "out.pack"},
        {"output in a missing folder", d / "in.bin", d / "no/out.pack"},
        {"output is a folder", d / "in.bin", d / "folder"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(PackFile(Wide(r.in), Wide(r.out)), 0) << r.name;
        EXPECT_EQ(ReadText(d / "out.pack"), "<missing>") << r.name;
        EXPECT_EQ(ReadText(r.out + ".tmp"), "<missing>") << r.name;
    }
    EXPECT_TRUE(std::filesystem::is_directory(d / "folder"));
    CKxMemBuffer content;
    EXPECT_EQ(ReadPackedFile(Wide(d / "nothing"), content), 0);
    EXPECT_EQ(ReadPackedFile(Wide(d / "in.bin"), content), 0);
}

struct HalfWrite {
    std::string in, out;
};

int PackUnderFileSizeLimit(void* ctx) {
    auto* h = static_cast<HalfWrite*>(ctx);
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    struct rlimit lim = {16384, 16384};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 90;
    return PackFile(Wide(h->in), Wide(h->out));
}

TEST(PackFile, AWriteThatFailsHalfWayKeepsTheOlderOutput) {
    KxTestDir d;
    HalfWrite h{d / "in.bin", d / "out.pack"};
    Bytes in = Content(65536);  // its pack is larger than the limit
    WriteText(h.in, std::string(in.begin(), in.end()));
    WriteText(h.out, "the older pack");
    EXPECT_EQ(WaitChild(ForkRunning(PackUnderFileSizeLimit, &h)), 0);
    EXPECT_EQ(ReadText(h.out), "the older pack");
    EXPECT_EQ(ReadText(h.out + ".tmp"), "<missing>");
}

}  // namespace
