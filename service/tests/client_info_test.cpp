// Client identity: channel.data (golden files, a table of bad ones, the
// cache), the choice of the local address, and the fields of the hello.
#include "service/ClientInfo.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kxLib/kxAddr.h"
#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxTea.h"
#include "kxLib/tests/kxTestDir.h"
#include "proto/proSession.h"
#include "service/ClientConstants.h"
#include "service/MachineId.h"
#include "service/Settings.h"
#include "service/tests/svc_test_util.h"
#include "service/ProcConfig.h"

namespace {

using svctest::Hex;
using svctest::S;
using svctest::Unhex;
using svctest::W;

// A channel file as the installer writes it: three strings, then padding up
// to padTo bytes, enciphered so that two decipherings read it.
std::string ChannelFile(const std::string& marker, const std::string& name, const std::string& value,
                        size_t padTo = 0) {
    CKxMemBuffer b;
    b.WriteStringA(marker.c_str());
    b.WriteStringA(name.c_str());
    b.WriteStringA(value.c_str());
    std::string bytes(reinterpret_cast<const char*>(b.GetData()), static_cast<size_t>(b.GetSize()));
    if (bytes.size() < padTo) bytes.resize(padTo, '\0');
    unsigned char key[16];
    for (int i = 0; i < 8; ++i) {
        key[2 * i] = static_cast<unsigned char>(kx::kChannelKey[i]);
        key[2 * i + 1] = static_cast<unsigned char>(kx::kChannelKey[i] >> 8);
    }
    for (int pass = 0; pass < 2; ++pass)
        TeaEncryptBuffer(bytes.data(), static_cast<int>(bytes.size()), key, 0);
    return bytes;
}

struct ChannelVector {
    const char* file;
    const char* channel;
};
// kChannelVectors of tests/reference/tea_crc.py: a good file, an empty
// channel, a wrong marker, a wrong name.
const ChannelVector kChannelVectors[] = {
    {"cc4ca63d6f90878d2b38c95f4743fd60c48f83fed4e7aa367d3b43c893201296", "store-a1"},
    {"cc4ca63d6f90878d2b38c95f4743fd60c993a45b7db9bb40", "default"},
    {"cc4ca63d6f90878d27011d8960bcfb51676f0d91406c5c0130847941035e9327", "default"},
    {"cc4ca63d6f90878d2b38c95f4743fd6077c87886eccaa484cf49370f5207817d", "default"},
};

TEST(Channel, GoldenFilesMatchReference) {
    KxTestDir dir;
    for (const auto& v : kChannelVectors) {
        WriteText(dir / "channel.data", Unhex(v.file));
        EXPECT_EQ(S(ReadChannelFile(W(dir / "channel.data"))), v.channel) << v.file;
    }
    // The test's own writer makes the reference's bytes.
    EXPECT_EQ(ChannelFile(kx::kChannelMarker, "channel", "store-a1"), Unhex(kChannelVectors[0].file));
}

TEST(Channel, FileTable) {
    const std::string marker = kx::kChannelMarker;
    const struct {
        const char* what;
        std::string file;  // "<none>": no file
        const char* channel;
    } cases[] = {
        {"missing", "<none>", "default"},
        {"empty file", "", "default"},
        {"good", ChannelFile(marker, "channel", "partner-9"), "partner-9"},
        {"wrong marker", ChannelFile("velmio.chax", "channel", "partner-9"), "default"},
        {"marker prefix", ChannelFile(marker.substr(0, 10), "channel", "partner-9"), "default"},
        {"wrong name", ChannelFile(marker, "Channel", "partner-9"), "default"},
        {"empty value", ChannelFile(marker, "channel", ""), "default"},
        {"cut short", ChannelFile(marker, "channel", "partner-9").substr(0, 20), "default"},
        {"plain, not enciphered", std::string("\x0b\x00", 2) + marker, "default"},
        {"64 KiB", ChannelFile(marker, "channel", "partner-9", 64 * 1024), "partner-9"},
        {"64 KiB + 1", ChannelFile(marker, "channel", "partner-9", 64 * 1024 + 1), "default"},
    };
    for (const auto& c : cases) {
        KxTestDir dir;
        if (c.file != "<none>") WriteText(dir / "channel.data", c.file);
        EXPECT_EQ(S(ReadChannelFile(W(dir / "channel.data"))), c.channel) << c.what;
        EXPECT_EQ(S(ParseChannelData(c.file.data(), static_cast<int>(c.file.size()))),
                  std::string(c.channel) == "default" ? "" : c.channel)
            << c.what;
    }
}

TEST(Channel, ReadOncePerProcess) {
    KxTestDir dir;
    SetChannelFilePath(W(dir / "channel.data"));
    WriteText(dir / "channel.data", ChannelFile(kx::kChannelMarker, "channel", "first"));
    const CKxStringA& first = GetChannel();
    EXPECT_EQ(S(first), "first");
    WriteText(dir / "channel.data", ChannelFile(kx::kChannelMarker, "channel", "second"));
    SetChannelFilePath(W(dir / "elsewhere.data"));
    EXPECT_EQ(&GetChannel(), &first);
    EXPECT_EQ(S(GetChannel()), "first");
}

TEST(Channel, DefaultIsCachedToo) {
    KxTestDir dir;
    SetChannelFilePath(W(dir / "channel.data"));
    EXPECT_EQ(S(GetChannel()), "default");
    WriteText(dir / "channel.data", ChannelFile(kx::kChannelMarker, "channel", "late"));
    EXPECT_EQ(S(GetChannel()), "default");
}

uint32_t Ip(const char* text) {
    return inet_addr(text);
}

TEST(LocalIp, ChoiceOverAList) {
    using A = plat::IfAddr4;
    const std::vector<A> list = {
        {"lo", Ip("127.0.0.1"), 0, true, true},
        {"eth0", Ip("192.168.1.20"), 0, false, false},  // down
        {"eth1", Ip("10.1.2.3"), 0, true, false},
        {"lo2", Ip("10.9.9.9"), 0, true, true},  // a second loopback
        {"wlan0", Ip("172.16.0.7"), 0, true, false},
    };
    EXPECT_EQ(ChooseLocalIp(list, 0), Ip("10.1.2.3"));
    EXPECT_EQ(ChooseLocalIp(list, 1), Ip("172.16.0.7"));
    EXPECT_EQ(ChooseLocalIp(list, 2), 0u);
    EXPECT_EQ(ChooseLocalIp(list, -1), 0u);
    EXPECT_EQ(ChooseLocalIp({}, 0), 0u);
    EXPECT_EQ(ChooseLocalIp({{"lo", Ip("127.0.0.1"), 0, true, true}}, 0), 0u);
    EXPECT_EQ(ChooseLocalIp({{"eth0", Ip("10.0.0.1"), 0, false, false}}, 0), 0u);
}

TEST(LocalIp, NeverALoopbackAddressOnThisMachine) {
    std::vector<plat::IfAddr4> list;
    ASSERT_EQ(plat::ListIpv4Addrs(&list), 0);
    bool sawLoopback = false;
    for (const auto& a : list) sawLoopback |= a.loopback && a.addr == Ip("127.0.0.1");
    EXPECT_TRUE(sawLoopback) << "lo holds 127.0.0.1";
    for (int i = 0; i < 4; ++i) {
        const uint32_t ip = GetLocalIp(i);
        EXPECT_NE(ntohl(ip) >> 24, 127u) << i;
    }
}

// The hello of this process, read back as its peer reads it.
struct Hello {
    PRO_SESSION* in = nullptr;
    Hello() {
        PRO_SESSION* out = PRO_NewDefault(nullptr);
        EXPECT_EQ(PRO_ToBuffer(out), 0);
        int r = -1;
        in = PRO_FromBuffer(nullptr, BUF_Data(out->pBuf), BUF_Len(out->pBuf), &r);
        EXPECT_NE(in, nullptr) << r;
        PRO_Free(out);
    }
    ~Hello() { PRO_Free(in); }
};

TEST(ClientInfo, EveryFieldReachesTheHello) {
    KxTestDir dir;
    setenv("VELMIO_HOME", dir.path().c_str(), 1);
    WriteText(dir / "config.ini", "[F]\nU=4242\n");
    mkdir((dir / "config").c_str(), 0755);
    const int fillers[4] = {7, 7, 7, 7};
    WriteText(dir / "config/" + S(CProcConfig::GetConfigFileName("langs")),
              CProcConfig::BuildStoredFile("cnx", fillers));  // the setter keeps "cn"
    WriteText(dir / "channel.data", ChannelFile(kx::kChannelMarker, "channel", "partner-9"));
    SetChannelFilePath(W(dir / "channel.data"));
    WriteText(dir / "product_uuid", "4c4c4544-0038-3510-8051-b4c04f4e4d32\n");
    mkdir((dir / "net").c_str(), 0755);
    SetMachineIdSources((dir / "product_uuid").c_str(), (dir / "net/").c_str());

    ASSERT_EQ(GetProcessUserId(), 4242);  // start-up reads it first
    InitClientInfo();
    Hello h;
    ASSERT_NE(h.in, nullptr);
    EXPECT_EQ(std::string(h.in->szChannel), "partner-9");
    EXPECT_EQ(std::string(h.in->szIps), IpToString(GetLocalIp(0)));
    EXPECT_EQ(std::string(h.in->szMid), "4C4C4544-0038-3510-8051-B4C04F4E4D32");
    EXPECT_EQ(std::string(h.in->szVersion), "23.07.27.51");
    EXPECT_EQ(h.in->nUserId, 4242u);
    EXPECT_EQ(h.in->nClientType, 1u);
    EXPECT_EQ(std::string(h.in->szLang), "cn");
    SetMachineIdSources("", "");
}

TEST(ClientLanguage, A115SetsTheHelloAndTheCache) {
    KxTestDir dir;
    setenv("VELMIO_HOME", dir.path().c_str(), 1);
    PRO_SetDefaultClientType(kx::kClientType);
    SetClientLanguage("cn\0", 3);
    {
        Hello h;
        ASSERT_NE(h.in, nullptr);
        EXPECT_EQ(std::string(h.in->szLang), "cn");
    }
    EXPECT_EQ(S(CProcConfig::GetInstance()->ReadUserConfig("langs", "")), "cn");
    SetClientLanguage("enx", 3);  // no NUL: the length ends it; the setter keeps 2
    Hello h;
    EXPECT_EQ(std::string(h.in->szLang), "en");
    EXPECT_EQ(S(CProcConfig::GetInstance()->ReadUserConfig("langs", "")), "enx");
}

}  // namespace
