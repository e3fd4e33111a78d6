// The resource pack: golden packs from the independent reference, the
// builder's inverse, a refusal table of damaged packs (the pack held before
// stays), the name lookup, the site's request mapping and the pack choice.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/WkeResPack.h"
#include "kxLib/kxConstants.h"
#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxTea.h"
#include "kxLib/tests/kxTestDir.h"
#include "tests/tools/respack_build.h"

namespace {

// Printed by tests/reference/respack_ref.py.
struct GoldenPack {
    const char* name;
    const char* plain;
    const char* file;
};
const GoldenPack kGoldenPacks[] = {
    {"empty", "565250310400000000000000", "864cffcb668e7f55d5b096ad8debfc4d94"},
    {"site",
     "5652503168000000000000000a00696e6465782e68746d6c000000002b0000000b00696d675c646f742e7376672b00000029000"
     "0000a005c6a735c6170702e6a7354000000080000000900656d7074792e7478745c000000000000000a00696e6465782e68746d"
     "6c5c0000000d0000003c21646f63747970652068746d6c3e3c7469746c653e743c2f7469746c653e3c703e68656c6c6f3c2f703"
     "e3c73766720786d6c6e733d27687474703a2f2f7777772e77332e6f72672f323030302f737667272f3e76617220783d313b3c70"
     "3e7365636f6e643c2f703e",
     "e2bc806b86ca959888e48f837e718feb8add1e7a7f395576a6767e162ed7e386b250ce347e564413d4b7a05d8853ae8de0f117f"
     "d3104b4b3bbc0c7f01fd964194d46d534d2c50aeb5b4d390f73bac3070147d854cf909a16d49d492b043830efb899e462cc2bab"
     "9fea0df5e2d8ef8f7be22211c16e8b393abc118d271386a0d8e445e6e991b9f0f18f8e0d62f7d0335e86e96353a63852f683516"
     "fe8190e24eef5d6e74ebfe0a858066501f500561651e8b356895803ee8a079597fc3500d14950d0405185a9311fb86505c9f55d"
     "c4b4377e2d91596813c3fbf0fde9b4a6fe"},
    {"folder",
     "565250313a000000000000000500612e637373000000000c0000000900696d675c622e706e670c000000100000000a00696e646"
     "5782e68746d6c1c0000000d000000707b636f6c6f723a7265647d00112233445566778899aabbccddeeff3c703e666f6c646572"
     "3c2f703e",
     "75338db9f61810b8a2ab029d410893a55cb8a660fd0b72bbb85457a89ae304d743b6d1af54c5ee21e64ec8e144cde8b1edbd659"
     "fab4b917bd6322690b949e42ab31999e825597a04825b4e31f9405f28dedb3042ec10f5a9e618c9e83799912f6b7542aec73c6f"
     "43dbb19cde086c7867f4"},
};

std::string Unhex(const char* hex) {
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(char(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

const GoldenPack& Golden(const char* name) {
    for (const auto& g : kGoldenPacks)
        if (std::string(g.name) == name) return g;
    throw std::runtime_error(name);
}

std::string FindText(const CWkeResPack& pack, const char* name) {
    const unsigned char* p = nullptr;
    uint32_t n = 0;
    if (!pack.Find(name, &p, &n)) return "<none>";
    return std::string(reinterpret_cast<const char*>(p), n);
}

void PutU32(std::string* s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*s)[at + i] = char(v >> (8 * i));
}

// A pack known to load, so that a refusal shows it kept what it held.
CWkeResPack LoadedPack() {
    CWkeResPack pack;
    const std::string plain = BuildResPackPlain({{"keep.txt", "kept"}});
    EXPECT_EQ(pack.LoadPlain(plain.data(), plain.size()), 1);
    return pack;
}

TEST(WkeResPack, GoldenPacksLoad) {
    CWkeResPack empty;
    const std::string e = Unhex(Golden("empty").file);
    ASSERT_EQ(empty.LoadBuffer(e.data(), e.size()), 1) << empty.GetError();
    EXPECT_EQ(empty.GetCount(), 0u);

    CWkeResPack site;
    const std::string s = Unhex(Golden("site").file);
    ASSERT_EQ(site.LoadBuffer(s.data(), s.size()), 1) << site.GetError();
    EXPECT_EQ(site.GetCount(), 4u);
    EXPECT_EQ(FindText(site, "index.html"), "<p>second</p>");  // the later entry wins
    EXPECT_EQ(FindText(site, "img\\dot.svg"), "<svg xmlns='http://www.w3.org/2000/svg'/>");
    EXPECT_EQ(FindText(site, "\\js\\app.js"), "var x=1;");
    EXPECT_EQ(FindText(site, "empty.txt"), "");
}

TEST(WkeResPack, BuilderIsTheReadersInverse) {
    // The builder's unpacked bytes equal the reference's for the same files,
    // and its sealed pack reads back through the reader.
    const ResPackFiles site = {{"index.html", "<!doctype html><title>t</title><p>hello</p>"},
                               {"img\\dot.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>"},
                               {"\\js\\app.js", "var x=1;"},
                               {"empty.txt", ""},
                               {"index.html", "<p>second</p>"}};
    EXPECT_EQ(BuildResPackPlain(site), Unhex(Golden("site").plain));
    EXPECT_EQ(BuildResPackPlain({}), Unhex(Golden("empty").plain));

    // The reference's pack file unpacks to its plain bytes here too.
    std::string file = Unhex(Golden("site").file);
    TeaEncryptBuffer(file.data(), int(file.size()), kx::kPackedFileKey, 1);
    CKxMemBuffer in, out;
    in.Alloc(int(file.size()));
    std::memcpy(in.GetData(), file.data(), file.size());
    ASSERT_EQ(in.Decompress(0, &out), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.GetData()), size_t(out.GetSize())),
              Unhex(Golden("site").plain));

    // A folder packs to the reference's "folder" pack, through the tool.
    KxTestDir dir;
    std::filesystem::create_directories(dir / "site/img");
    WriteText(dir / "site/a.css", "p{color:red}");
    std::string png;
    for (int i = 0; i < 256; i += 17) png.push_back(char(i));
    WriteText(dir / "site/img/b.png", png);
    WriteText(dir / "site/index.html", "<p>folder</p>");
    const std::string tool = std::string(VELMIO_BINARY_DIR) + "/tests/tools/velmio-respack";
    const std::string cmd = tool + " " + (dir / "site") + " " + (dir / "out.res");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string built = ReadText(dir / "out.res");
    CWkeResPack pack;
    ASSERT_EQ(pack.Load(CKxStringW((dir / "out.res").c_str())), 1) << pack.GetError();
    EXPECT_EQ(FindText(pack, "img\\b.png"), png);
    ResPackFiles files;
    ASSERT_TRUE(CollectResPackFolder(dir / "site", &files));
    EXPECT_EQ(BuildResPackPlain(files), Unhex(Golden("folder").plain));
    EXPECT_EQ(SealResPack(BuildResPackPlain(files)).size(), built.size());
}

TEST(WkeResPack, EveryTruncationIsRefusedAndTheOldPackStays) {
    const std::string plain = BuildResPackPlain({{"a.js", "12345"}, {"b\\c.css", "xy"}});
    for (size_t n = 0; n < plain.size(); ++n) {
        CWkeResPack pack = LoadedPack();
        // A cut inside the file data leaves an entry past the end; a cut in
        // the index leaves A past the end.
        EXPECT_EQ(pack.LoadPlain(plain.data(), n), 0) << n;
        EXPECT_EQ(FindText(pack, "keep.txt"), "kept") << n;
        EXPECT_EQ(pack.GetCount(), 1u);
    }
    // And every truncation of a sealed pack file.
    const std::string file = SealResPack(plain);
    for (size_t n = 0; n < file.size(); ++n) {
        CWkeResPack pack = LoadedPack();
        EXPECT_EQ(pack.LoadBuffer(file.data(), n), 0) << n;
        EXPECT_EQ(FindText(pack, "keep.txt"), "kept") << n;
    }
}

TEST(WkeResPack, DamagedIndexesAreRefused) {
    const std::string good = BuildResPackPlain({{"a.js", "12345"}, {"b.css", "xy"}});
    // Layout of good: head 12 | "a.js" entry 2+4+8 = 14 | "b.css" entry 2+5+8 = 15 | data 7.
    const size_t e1 = 12, e2 = 26, data = 41;
    ASSERT_EQ(good.size(), data + 7);
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::vector<Case> cases;
    auto with = [&](const char* what, auto change) {
        std::string s = good;
        change(s);
        cases.push_back({what, s});
    };
    with("A past the end", [&](std::string& s) { PutU32(&s, 4, uint32_t(s.size())); });
    with("A at 0xFFFFFFF8 (a 32-bit sum wraps to 0)", [&](std::string& s) { PutU32(&s, 4, 0xFFFFFFF8u); });
    with("A before the index begins", [&](std::string& s) { PutU32(&s, 4, 3); });
    with("an entry across A + 8", [&](std::string& s) { PutU32(&s, 4, uint32_t(e2 + 4 - 8)); });
    with("offset + length past the end", [&](std::string& s) { PutU32(&s, e2 + 2 + 5 + 4, 6); });
    with("offset past the end", [&](std::string& s) { PutU32(&s, e1 + 2 + 4, 8); });
    with("offset + length wraps in 32 bits", [&](std::string& s) {
        PutU32(&s, e1 + 2 + 4, 0xFFFFFFFFu);
        PutU32(&s, e1 + 2 + 4 + 4, 2);
    });
    with("a name past the index", [&](std::string& s) { s[e2] = 0x40; });
    with("a long-form name past the index", [&](std::string& s) {
        // u16 0xFFFF then u32 length: rebuild the second entry in the long form.
        std::string entry = std::string("\xff\xff", 2) + std::string("\x00\x00\x01\x00", 4) + "b.css";
        entry += good.substr(e2 + 2 + 5, 8);
        s = good.substr(0, e2) + entry + good.substr(data);
        PutU32(&s, 4, uint32_t(e2 + entry.size() - 8));
    });
    with("a flipped signature bit", [&](std::string& s) { s[0] ^= 0x10; });
    for (const Case& c : cases) {
        CWkeResPack pack = LoadedPack();
        EXPECT_EQ(pack.LoadPlain(c.bytes.data(), c.bytes.size()), 0) << c.what;
        EXPECT_EQ(FindText(pack, "keep.txt"), "kept") << c.what;
    }

    // Bad LZ4 under a sound TEA layer.
    std::string raw = std::string("\x10\0\0\0", 4) + "\xf0\xff\xff";
    TeaDecryptBuffer(raw.data(), int(raw.size()), kx::kPackedFileKey, 1);
    CWkeResPack pack = LoadedPack();
    EXPECT_EQ(pack.LoadBuffer(raw.data(), raw.size()), 0);
    EXPECT_EQ(FindText(pack, "keep.txt"), "kept");
    // A pack made with another key unpacks to nothing sound.
    std::string other = BuildResPackPlain({{"x", "y"}});
    CKxMemBuffer b;
    b.Alloc(int(other.size()));
    std::memcpy(b.GetData(), other.data(), other.size());
    b.Compress(0);
    TeaDecryptBuffer(b.GetData(), b.GetSize(), "another-key-16by", 1);
    EXPECT_EQ(pack.LoadBuffer(b.GetData(), size_t(b.GetSize())), 0);
    EXPECT_EQ(FindText(pack, "keep.txt"), "kept");
}

TEST(WkeResPack, LongNameFormAndEmptyIndexAreSound) {
    const std::string longName(70000, 'n');
    const std::string plain = BuildResPackPlain({{longName, "long"}, {"short", "s"}});
    CWkeResPack pack;
    ASSERT_EQ(pack.LoadPlain(plain.data(), plain.size()), 1) << pack.GetError();
    EXPECT_EQ(FindText(pack, longName.c_str()), "long");
    EXPECT_EQ(FindText(pack, "short"), "s");
    const std::string empty = BuildResPackPlain({});
    ASSERT_EQ(pack.LoadPlain(empty.data(), empty.size()), 1);
    EXPECT_EQ(pack.GetCount(), 0u);
    EXPECT_EQ(FindText(pack, "short"), "<none>");
}

TEST(WkeResPack, FindTable) {
    const std::string plain = BuildResPackPlain({{"\\index.html", "I"},
                                                 {"js\\app.js", "A"},
                                                 {"Mixed.CSS", "M"},
                                                 {"\\img\\a.png", "P"},
                                                 {"..\\..\\etc\\passwd", "D"}});
    CWkeResPack pack;
    ASSERT_EQ(pack.LoadPlain(plain.data(), plain.size()), 1);
    const struct {
        const char* name;
        const char* want;
    } rows[] = {
        {"\\index.html", "I"},         // as stored
        {"index.html", "I"},           // a backslash put before it
        {"\\INDEX.HTML", "I"},         // lower-cased
        {"\\js\\app.js", "A"},         // the leading backslash removed
        {"\\JS\\APP.JS", "A"},         // lower-cased, then without it
        {"Mixed.CSS", "M"},            // as stored
        {"mixed.css", "<none>"},       // the lookup lower-cases the request, not the stored name
        {"IMG\\A.PNG", "P"},           // lower-cased, then with it
        {"\\\\js\\app.js", "<none>"},  // only one backslash is taken off
        {"..\\..\\etc\\passwd", "D"},  // names are keys, never paths
        {"", "<none>"},
        {"\\", "<none>"},
    };
    for (const auto& r : rows) EXPECT_EQ(FindText(pack, r.name), r.want) << r.name;
}

TEST(WkeResPack, ResolvePageRequestTable) {
    const std::string origin = "https://uihost.localhost";
    const struct {
        const char* url;
        const char* name;  // null: not the site's
        const char* mime;
    } rows[] = {
        {"https://uihost.localhost/?#/", "\\index.html", "text/html"},
        {"https://uihost.localhost", "\\index.html", "text/html"},
        {"https://uihost.localhost/", "\\index.html", "text/html"},
        {"https://uihost.localhost#/x", "\\index.html", "text/html"},
        {"https://uihost.localhost/index.htm", "\\index.htm", "text/html"},
        {"https://uihost.localhost/css/a.css?v=2", "\\css\\a.css", "text/css"},
        {"https://uihost.localhost/js/app.js#frag", "\\js\\app.js", "application/javascript"},
        {"https://uihost.localhost/js/APP.JS", "\\js\\APP.JS", "text/html"},  // the compare is exact
        {"https://uihost.localhost/i/a.svg", "\\i\\a.svg", "image/svg+xml"},
        {"https://uihost.localhost/i/a.png", "\\i\\a.png", "image/png"},
        {"https://uihost.localhost/i/a.jpg", "\\i\\a.jpg", "image/jpg"},
        {"https://uihost.localhost/i/a.jpeg", "\\i\\a.jpeg", "image/jpg"},
        {"https://uihost.localhost/i/a.gif", "\\i\\a.gif", "image/gif"},
        {"https://uihost.localhost/fonts/a.woff", "\\fonts\\a.woff", "text/html"},
        {"https://uihost.localhost/noext", "\\noext", "text/html"},
        {"https://uihost.localhost/v1.2/noext", "\\v1.2\\noext", "text/html"},  // after the last "."
        {"https://uihost.localhost/a.js?x=1#y?z", "\\a.js", "application/javascript"},
        {"https://uihost.localhost/a#b?c.png", "\\a", "text/html"},  // "?" first, then "#"
        {"https://uihost.localhost/?x", "\\index.html", "text/html"},
        {"https://uihost.localhost//", "\\\\", "text/html"},
        {"https://uihost.localhost.evil/a.js", nullptr, nullptr},
        {"https://uihost.localhost:8443/a.js", nullptr, nullptr},
        {"http://uihost.localhost/a.js", nullptr, nullptr},
        {"https://other.localhost/a.js", nullptr, nullptr},
        {"app://uihost.localhost/a.js", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& r : rows) {
        const auto got = ResolvePageRequest(r.url, origin);
        if (!r.name) {
            EXPECT_FALSE(got) << r.url;
            continue;
        }
        ASSERT_TRUE(got) << r.url;
        EXPECT_EQ(got->strName, r.name) << r.url;
        EXPECT_STREQ(got->pszMime, r.mime) << r.url;
    }
}

TEST(WkeResPack, PackChoice) {
    KxTestDir dir;
    std::filesystem::create_directories(dir / "exe");
    const std::string exeDir = dir / "exe/";
    WriteText(exeDir + "velmio.res", SealResPack(BuildResPackPlain({{"which", "builtin"}})));
    WriteText(dir / "stored.res", SealResPack(BuildResPackPlain({{"which", "stored"}})));
    WriteText(dir / "broken.res", "not a pack at all");
    const std::string ini = dir / "config.ini";
    const struct {
        const char* version;
        const char* stored;
        const char* want;
    } rows[] = {
        {"23.07.27.51", "stored.res", "builtin"},  // equal: the built-in pack
        {"23.07.27.52", "stored.res", "stored"},   // greater: the stored path
        {"3", "stored.res", "builtin"},            // shorter, though greater by code
        {"23.07.27.5", "stored.res", "builtin"},   // shorter
        {"23.07.27.511", "stored.res", "stored"},  // longer and greater
        {"23.07.27.50", "stored.res", "builtin"},  // smaller
        {"", "stored.res", "builtin"},
        {"23.07.27.52", "broken.res", "builtin"},  // a broken stored pack falls back
        {"23.07.27.52", "missing.res", "builtin"},
        {"23.07.27.52", "", "builtin"},  // no RESURCE: the default is the built-in pack
    };
    for (const auto& r : rows) {
        std::string text = "[F]\nRESURCE_VERSION=" + std::string(r.version) + "\n";
        if (*r.stored) text += "RESURCE=" + (dir / r.stored) + "\n";
        WriteText(ini, text);
        CWkeResPack pack;
        LoadViewPack(pack, CKxStringW(ini.c_str()), CKxStringW(exeDir.c_str()));
        EXPECT_EQ(FindText(pack, "which"), r.want) << r.version << " " << r.stored;
    }
    // Neither pack loads: the index stays empty.
    WriteText(exeDir + "velmio.res", "broken too");
    WriteText(ini, "[F]\nRESURCE_VERSION=23.07.27.52\nRESURCE=" + (dir / "broken.res") + "\n");
    CWkeResPack pack;
    EXPECT_TRUE(LoadViewPack(pack, CKxStringW(ini.c_str()), CKxStringW(exeDir.c_str())).IsEmpty());
    EXPECT_EQ(pack.GetCount(), 0u);
}

}  // namespace
