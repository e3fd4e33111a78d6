// The relay's first commands byte for byte, the error weights and names, the
// delay verdict, the clamping of a relay's settings and the log tag of
// secrets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "proto/proSession.h"
#include "tunnel/VpnMain.h"
#include "tunnel/VpnRelayProto.h"
#include "tunnel/tests/vpn_test_util.h"

namespace {

VpnLoginFields Fields() {
    VpnLoginFields f;
    f.strUser = "ann";
    f.strPass = "pw";
    f.strConnectData = "cd";
    f.strRang = "";
    f.strProfession = "p";
    f.strNodeId = "42";
    return f;
}

TEST(VpnFirstCommand, Bytes) {
    struct Row {
        bool bTransfer;
        const char* session;
        uint8_t cmd;
        std::vector<uint8_t> payload;
    };
    const Row kRows[] = {
        {false, "", 10, {1,                    // login
                         3, 0, 'a', 'n', 'n',  // user
                         2, 0, 'p', 'w',       // pass
                         2, 0, 'c', 'd',       // connect_data
                         0, 0,                 // rang
                         1, 0, 'p',            // profession
                         2, 0, '4', '2'}},     // node_id
        {false, "S1", 10, {2, 2, 0, 'S', '1'}},
        {true, "", 30, {11,  11, 0, '1', '0', '.', '0', '.', '0', '.', '1', ':', '8', '0', 3, 0, 'a', 'n',
                        'n', 2,  0, 'p', 'w', 2,   0,   'c', 'd', 0,   0,   1,   0,   'p', 2, 0, '4', '2'}},
        {true, "S1", 30, {12, 11, 0, '1', '0', '.', '0', '.', '0', '.', '1', ':', '8', '0', 2, 0, 'S', '1'}},
    };
    for (const Row& row : kRows) {
        VpnFirstCommand cmd = VpnBuildFirstCommand(row.bTransfer, "10.0.0.1:80", row.session, Fields());
        EXPECT_EQ(cmd.nCmd, row.cmd) << row.bTransfer << row.session;
        EXPECT_EQ(cmd.vtPayload, row.payload) << row.bTransfer << row.session;
    }
}

TEST(VpnFirstCommand, LongFieldsTakeTheLongStringForm) {
    struct Row {
        int nLen;
        std::vector<uint8_t> prefix;
    };
    const Row kRows[] = {
        {65534, {0xFE, 0xFF}},
        {65535, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
        {70000, {0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00}},
    };
    for (const Row& row : kRows) {
        VpnLoginFields f;
        f.strUser = CKxStringA(std::string(row.nLen, 'u').c_str());
        f.strNodeId = "7";
        VpnFirstCommand cmd = VpnBuildFirstCommand(false, "", "", f);
        const size_t nPrefix = row.prefix.size();
        // u8 1, the user, four empty strings, then node_id.
        ASSERT_EQ(cmd.vtPayload.size(), 1 + nPrefix + row.nLen + 4 * 2 + 3) << row.nLen;
        EXPECT_EQ(std::vector<uint8_t>(cmd.vtPayload.begin() + 1, cmd.vtPayload.begin() + 1 + nPrefix),
                  row.prefix)
            << row.nLen;
        EXPECT_EQ(std::vector<uint8_t>(cmd.vtPayload.end() - 3, cmd.vtPayload.end()),
                  (std::vector<uint8_t>{1, 0, '7'}))
            << row.nLen;
        // The reader of the byte-buffer form gets the text back whole.
        BUF* b = BUF_New(static_cast<int>(cmd.vtPayload.size()));
        memcpy(BUF_Data(b), cmd.vtPayload.data(), cmd.vtPayload.size());
        b->nPos = 1;
        EXPECT_EQ(PRO_UnPackString(b).GetLength(), row.nLen);
        BUF_Free(b);
    }
}

// A login answer after its result byte, as a relay sends it.
std::vector<uint8_t> Answer(const std::vector<uint8_t>& session, const std::vector<uint8_t>& config,
                            int nAddrBytes) {
    std::vector<uint8_t> v = session;
    v.insert(v.end(), config.begin(), config.end());
    const uint8_t addrs[12] = {10, 77, 0, 2, 10, 77, 0, 1, 8, 8, 4, 4};
    v.insert(v.end(), addrs, addrs + nAddrBytes);
    return v;
}

TEST(VpnLoginAnswer, FieldsThatCannotBeReadWholeFailTheAnswer) {
    const std::vector<uint8_t> kSession = {2, 0, 'S', '1'};
    const std::vector<uint8_t> kConfig = {2, 0, '{', '}'};
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
        bool bOk;
    };
    const Row kRows[] = {
        {"whole", Answer(kSession, kConfig, 12), true},
        {"long form claiming 4 GiB", Answer({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kConfig, 12), false},
        {"long form announcing a short text", Answer({0xFF, 0xFF, 2, 0, 0, 0, 'S', '1'}, kConfig, 12), false},
        {"long form cut in its length", {0xFF, 0xFF, 1}, false},
        {"session longer than the answer", Answer({40, 0, 'S', '1'}, kConfig, 12), false},
        {"config longer than the answer", Answer(kSession, {200, 0, '{', '}'}, 12), false},
        {"no config", kSession, false},
        {"one byte of a length", {2}, false},
        {"empty", {}, false},
        {"second DNS server missing", Answer(kSession, kConfig, 8), false},
        {"DNS server cut", Answer(kSession, kConfig, 11), false},
    };
    for (const Row& row : kRows) {
        BUF* b = BUF_New(static_cast<int>(row.bytes.size()));
        if (!row.bytes.empty()) memcpy(BUF_Data(b), row.bytes.data(), row.bytes.size());
        VpnLoginAnswer a;
        a.strSession = "stale";
        EXPECT_EQ(VpnReadLoginAnswer(b, &a), row.bOk) << row.what;
        if (row.bOk) {
            EXPECT_STREQ(a.strSession.c_str(), "S1");
            EXPECT_STREQ(a.strConfig.c_str(), "{}");
            EXPECT_EQ(TestDotted(a.nIp), "10.77.0.2");
            EXPECT_EQ(TestDotted(a.nDns1), "10.77.0.1");
            EXPECT_EQ(TestDotted(a.nDns2), "8.8.4.4");
        } else {
            EXPECT_TRUE(a.strSession.IsEmpty()) << row.what;
            EXPECT_EQ(a.nIp, 0u) << row.what;
        }
        BUF_Free(b);
    }
}

TEST(VpnErrorType, WeightsByTypeAndAge) {
    struct Row {
        uint32_t type;
        int32_t young, middle, old;  // weights at ages 0..180000, ..300000, beyond
    };
    const Row kRows[] = {
        {CONNECT_ERROR_TYPE_CONNECT_FALSE, 1, 1, 1},
        {CONNECT_ERROR_TYPE_DISCONNECT, 1, 1, 1},
        {CONNECT_ERROR_TYPE_RESPOND_ERROR, 2, 1, 0},
        {CONNECT_ERROR_TYPE_PING_MINI, 2, 1, 0},
        {CONNECT_ERROR_TYPE_PING_MAX, 3, 1, 0},
        {CONNECT_ERROR_TYPE_PING_ERROR, 4, 1, 0},
        {7, 2, 1, 0},
    };
    for (const Row& row : kRows) {
        for (int64_t age : {int64_t{0}, int64_t{180000}})
            EXPECT_EQ(VpnErrorWeight(row.type, age), row.young) << row.type << " age " << age;
        for (int64_t age : {int64_t{180001}, int64_t{300000}})
            EXPECT_EQ(VpnErrorWeight(row.type, age), row.middle) << row.type << " age " << age;
        EXPECT_EQ(VpnErrorWeight(row.type, 300001), row.old) << row.type;
    }
}

TEST(VpnErrorType, Names) {
    EXPECT_STREQ(VpnErrorTypeName(0).c_str(), "CONNECT_ERROR_TYPE_CONNECT_FALSE");
    EXPECT_STREQ(VpnErrorTypeName(2).c_str(), "CONNECT_ERROR_TYPE_RESPOND_ERROR");
    EXPECT_STREQ(VpnErrorTypeName(5).c_str(), "CONNECT_ERROR_TYPE_PING_ERROR");
    EXPECT_STREQ(VpnErrorTypeName(6).c_str(), "CONNECT_ERROR_TYPE_NO_FIND(6)");
    EXPECT_STREQ(VpnErrorTypeName(7).c_str(), "CONNECT_ERROR_TYPE_NO_FIND(7)");
}

TEST(VpnDelayVerdict, BothDelaysOverTheLimit) {
    struct Row {
        int64_t d1, d2;
        int32_t timeOut;
        int32_t want;
    };
    const Row kRows[] = {
        {100, 100, 400, -1},
        {401, 400, 400, -1},  // the second at the limit
        {400, 900, 400, -1},  // the first at the limit
        {401, 401, 400, CONNECT_ERROR_TYPE_PING_MINI},
        {500, 800, 400, CONNECT_ERROR_TYPE_PING_MINI},  // 2 x 800 = 4 x 400: not above
        {500, 801, 400, CONNECT_ERROR_TYPE_PING_MAX},
        {5000, 5000, 0, CONNECT_ERROR_TYPE_PING_MAX},
        {-1, 9000, 400, -1},
    };
    for (const Row& row : kRows)
        EXPECT_EQ(VpnDelayVerdict(row.d1, row.d2, row.timeOut), row.want) << row.d1 << "," << row.d2;
}

TEST(VpnRelaySettings, ClampedToWorkingRanges) {
    struct Row {
        const char* in;
        const char* want;
    };
    const Row kRows[] = {
        {"3,1,16800,500,400,25,2,100", "3,1,16800,500,400,25,2,100"},
        // A reply that would open thousands of connections or fail every test.
        // A disconnect time-out that is not positive stays so: the settings
        // parser turns it into 300000 ms, never into a second.
        {"5000,5000,1,0,0,0,1,0", "16,16,1,1,100,1,1,0"},
        {"4,9,1,99999,99999999,5000,3,999999", "4,4,1,3600,60000,1000,3,86400"},
        {"2,-1,0,-5,-5,-5,-5,-5", "2,0,0,1,100,1,-5,-5"},
        {"3,1,16800,500,400,25,2,1", "3,1,16800,500,400,25,2,1"},
        // Short strings get every field; extra fields are dropped.
        {"2", "2,0,0,1,100,1,0,0"},
        {"3,1,16800,500,400,25,2,100,7,8", "3,1,16800,500,400,25,2,100"},
        // Refused by the settings parser anyway: left as it is.
        {"0,1,1,1,1,1,1,1", "0,1,1,1,1,1,1,1"},
        {"", ""},
    };
    for (const Row& row : kRows) EXPECT_STREQ(VpnClampRelaySettings(row.in).c_str(), row.want) << row.in;

    // The clamped text goes through the settings parser as intended.
    CRecordingHost host;
    CVpnMain main(&host);
    main.SetVpnConfig(VpnClampRelaySettings("5000,5000,1,0,0,0,1,0").c_str());
    EXPECT_EQ(main.MaxConnection, 16);
    EXPECT_EQ(main.IntervalCheckDelayMs, 1000);
    EXPECT_EQ(main.time_out, 100);
    EXPECT_EQ(main.m_nTimeoutMsDisconect, 300000);
    // A relay's two-field string: the disconnect time-out falls back as it
    // does for any settings string.
    for (const char* text : {"2", "3,1", "2,1,1,1,1,1,1,-5"}) {
        main.SetVpnConfig(VpnClampRelaySettings(text).c_str());
        EXPECT_EQ(main.m_nTimeoutMsDisconect, 300000) << text;
    }
    main.SetVpnConfig(VpnClampRelaySettings("2,1,1,1,1,1,1,7").c_str());
    EXPECT_EQ(main.m_nTimeoutMsDisconect, 7000);
}

TEST(VpnSecretTag, NamesLengthNotText) {
    const CKxStringA tag = VpnSecretTag("0123456789abcdef0123456789abcdef");
    const std::string s = tag.c_str();
    EXPECT_EQ(s.find("0123456789"), std::string::npos);
    EXPECT_EQ(s.substr(0, 1), "#");
    EXPECT_EQ(s.substr(s.size() - 3), "/32");
    EXPECT_EQ(s.size(), 1u + 8 + 3);
    EXPECT_STRNE(VpnSecretTag("a").c_str(), VpnSecretTag("b").c_str());
    // FNV-1a reference values.
    EXPECT_STREQ(VpnSecretTag("").c_str(), "#811c9dc5/0");
    EXPECT_STREQ(VpnSecretTag("a").c_str(), "#e40c292c/1");
}

}  // namespace
