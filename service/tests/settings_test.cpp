// The settings files: defaults and writers of each key, the pack rule, the
// user id read at start and changed by the page (118) up to the next hello.
#include "service/Settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "kxLib/kxSystem.h"
#include "kxLib/tests/kxTestDir.h"
#include "proto/proSession.h"
#include "service/ClientConstants.h"

namespace {

std::string U8(const CKxStringW& s) {
    return std::string(KxWideToUtf8(s.c_str()).c_str());
}

// A product folder of its own for the test.
struct Home {
    KxTestDir dir;
    Home() { setenv("VELMIO_HOME", dir.path().c_str(), 1); }
    std::string Ini() const { return dir / "config.ini"; }
};

ino_t Inode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string LeBytes(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    return std::string{static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16),
                       static_cast<char>(u >> 24)};
}

// The user id the next hello of this process carries.
uint32_t HelloUserId() {
    PRO_SetDefaultClientType(kx::kClientType);  // the only type a reader takes
    PRO_SESSION* out = PRO_NewDefault(nullptr);
    EXPECT_EQ(PRO_ToBuffer(out), 0);
    int r = -1;
    PRO_SESSION* in = PRO_FromBuffer(nullptr, BUF_Data(out->pBuf), BUF_Len(out->pBuf), &r);
    EXPECT_NE(in, nullptr) << r;
    const uint32_t id = in ? in->nUserId : 0xDEADBEEF;
    PRO_Free(in);
    PRO_Free(out);
    return id;
}

TEST(Settings, DefaultsWhenNothingIsStored) {
    Home home;
    EXPECT_EQ(U8(ProductSettingsFile()), home.Ini());
    EXPECT_EQ(U8(DebugSettingsFile()), U8(GetExeDir()) + "config.ini");
    EXPECT_EQ(U8(ReadResourcePath()), U8(GetExeDir()) + "velmio.res");
    EXPECT_EQ(U8(ReadResourceVersion()), "");
    EXPECT_EQ(U8(ReadPendingUpdates()), "");
    EXPECT_EQ(ReadDebugFunctions(), 0);
    EXPECT_EQ(GetProcessUserId(), 0);
}

TEST(Settings, WritersAndReadersMeet) {
    Home home;
    ASSERT_TRUE(WriteResourceSettings(u"/opt/packs/p2.res", u"23.08.01.01"));
    ASSERT_TRUE(WritePendingUpdates(u"a.up,b.up"));
    EXPECT_EQ(U8(ReadResourcePath()), "/opt/packs/p2.res");
    EXPECT_EQ(U8(ReadResourceVersion()), "23.08.01.01");
    EXPECT_EQ(U8(ReadPendingUpdates()), "a.up,b.up");
    ASSERT_TRUE(WritePendingUpdates(u""));
    EXPECT_EQ(ReadText(home.Ini()).find("UPDATE="), std::string::npos);
    EXPECT_EQ(U8(ReadResourcePath()), "/opt/packs/p2.res");
}

TEST(Settings, NumberRules) {
    const struct {
        const char16_t* text;
        int32_t userId;  // ParseUserId
        int digits;      // ParseLeadingDigits
    } cases[] = {
        {u"123", 123, 123},
        {u"  42", 42, 0},
        {u"-7", -7, 0},
        {u"+5", 5, 0},
        {u"12abc", 12, 12},
        {u"abc", 0, 0},
        {u"", 0, 0},
        {u"3", 3, 3},
        {u"2147483647", INT32_MAX, INT32_MAX},
        {u"2147483648", 0, 0},
        {u"-2147483648", INT32_MIN, 0},
        {u"-2147483649", 0, 0},
        {u"99999999999999999999999", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseUserId(c.text), c.userId) << U8(c.text);
        EXPECT_EQ(ParseLeadingDigits(c.text), c.digits) << U8(c.text);
    }
    EXPECT_EQ(ParseUserId(nullptr), 0);
    EXPECT_EQ(ParseLeadingDigits(nullptr), 0);
}

TEST(Settings, PackRule) {
    const CKxStringW program(kx::kClientVersionW);
    const struct {
        const char16_t* version;
        bool newer;
    } cases[] = {
        {u"23.07.27.52", true},
        {u"23.07.27.51", false},
        {u"23.07.27.50", false},
        {u"24.01.01.01", true},
        {u"23.07.28.1", false},    // greater but shorter
        {u"23.07.27.51a", true},   // longer and greater
        {u"123.07.27.51", false},  // longer but "1" < "2"
        {u"3.0.0.0.0.0", true},    // as long, "3" > "2": the comparison is by units
        {u"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsPackVersionNewer(c.version, program), c.newer) << U8(c.version);
}

TEST(Settings, NonNumericUserIdReadsAsZero) {
    Home home;
    WriteText(home.Ini(), "[F]\nU=abc\n");
    EXPECT_EQ(GetProcessUserId(), 0);
}

TEST(Settings, UserIdIsReadOnceAtStart) {
    Home home;
    WriteText(home.Ini(), "[F]\nU=  -17\n");
    EXPECT_EQ(GetProcessUserId(), -17);
    WriteText(home.Ini(), "[F]\nU=5\n");
    EXPECT_EQ(GetProcessUserId(), -17);
}

TEST(Settings, SaveSettingU) {
    Home home;
    const std::string original = "; kept\n[F]\nU=9\nRESURCE=/x.res\n";
    WriteText(home.Ini(), original);
    ASSERT_EQ(GetProcessUserId(), 9);
    const ino_t before = Inode(home.Ini());

    // The same id, or fewer than 4 bytes: the file is not touched.
    SaveSettingU(LeBytes(9).data(), 4);
    SaveSettingU(LeBytes(1234).data(), 3);
    SaveSettingU(nullptr, 4);
    EXPECT_EQ(ReadText(home.Ini()), original);
    EXPECT_EQ(Inode(home.Ini()), before);
    EXPECT_EQ(GetProcessUserId(), 9);

    // A new id: the process's, the file's and the next hello's.
    SaveSettingU((LeBytes(-5) + "extra").data(), 9);
    EXPECT_EQ(GetProcessUserId(), -5);
    EXPECT_NE(ReadText(home.Ini()).find("U=-5\n"), std::string::npos) << ReadText(home.Ini());
    EXPECT_EQ(U8(ReadResourcePath()), "/x.res");
    EXPECT_EQ(HelloUserId(), 0xFFFFFFFBu);
    SaveSettingU(LeBytes(700001).data(), 4);
    EXPECT_EQ(HelloUserId(), 700001u);
}

}  // namespace
