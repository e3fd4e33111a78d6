// The settings' commands: 118 and 115 run from the main process's queue, and
// a "langs" saved in the web view reaching the main process's 115 over the
// channel.
#include "app/SettingsCmds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/HideWnd.h"
#include "kxLib/tests/kxTestDir.h"
#include "plat/clock.h"
#include "proto/proSession.h"
#include "service/ClientConstants.h"
#include "service/Settings.h"

namespace {

constexpr uint32_t kMsgStop = 3044;

std::string LeBytes(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    return std::string{static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16),
                       static_cast<char>(u >> 24)};
}

// The language of the next hello of this process.
std::string HelloLang() {
    PRO_SetDefaultClientType(kx::kClientType);
    PRO_SESSION* out = PRO_NewDefault(nullptr);
    EXPECT_EQ(PRO_ToBuffer(out), 0);
    PRO_SESSION* in = PRO_FromBuffer(nullptr, BUF_Data(out->pBuf), BUF_Len(out->pBuf), nullptr);
    const std::string lang = in ? in->szLang : "<none>";
    PRO_Free(in);
    PRO_Free(out);
    return lang;
}

std::string CachedLangs() {
    return CProcConfig::GetInstance()->ReadUserConfig("langs", "").c_str();
}

class SettingsCmds : public testing::Test {
protected:
    void SetUp() override {
        setenv("VELMIO_HOME", home.path().c_str(), 1);
        setenv("LC_ALL", "en_US.UTF-8", 1);
        InstallSettingsCommands([this] { ++reconnects; });
    }
    KxTestDir home;
    std::atomic<int> reconnects{0};
};

TEST_F(SettingsCmds, UserIdFromTheQueue) {
    ASSERT_EQ(GetProcessUserId(), 0);
    HideWndPostCmd(kCmdSetUserId, HideWndCopyToBuffer(LeBytes(77).data(), 3), nullptr);  // too short
    HideWndPostCmd(kCmdSetUserId, nullptr, nullptr);
    HideWndRunCmds();
    EXPECT_EQ(GetProcessUserId(), 0);
    EXPECT_EQ(ReadText(home / "config.ini"), "<missing>");
    HideWndPostCmd(kCmdSetUserId, HideWndCopyToBuffer(LeBytes(77).data(), 4), nullptr);
    HideWndRunCmds();
    EXPECT_EQ(GetProcessUserId(), 77);
    EXPECT_NE(ReadText(home / "config.ini").find("U=77"), std::string::npos);
}

TEST_F(SettingsCmds, LanguageFromTheQueue) {
    HideWndPostCmd(kCmdSetDefaultLang, nullptr, nullptr);  // nothing to set
    HideWndRunCmds();
    EXPECT_EQ(reconnects, 0);
    HideWndPostCmd(kCmdSetDefaultLang, HideWndCopyToBuffer("cn", 3), nullptr);
    HideWndRunCmds();
    EXPECT_EQ(HelloLang(), "cn");
    EXPECT_EQ(CachedLangs(), "cn");  // without a file: the cache follows
    EXPECT_EQ(reconnects, 1);
}

// The main process in miniature: a loop on its own thread and the main
// channel's window; this process's own window plays the web view.
TEST_F(SettingsCmds, SavedLangsReachesTheMainProcess) {
    const std::string dir = home / "run/";
    mkdir(dir.c_str(), 0700);
    HideWndSetChannel(dir, plat::kNoUid);
    plat::Loop mainLoop;
    CHideWndBase mainWnd;
    ASSERT_EQ(mainLoop.Open(), 0);
    ASSERT_TRUE(mainWnd.Create(kChannelMain, &mainLoop));
    std::thread mainThread([&] {
        mainLoop.Run([&](uint32_t msg, uintptr_t) {
            if (msg == kMsgRunCmdQueue) HideWndRunCmds();
            if (msg == kMsgStop) mainLoop.Quit();
        });
    });
    plat::Loop webLoop;
    ASSERT_EQ(webLoop.Open(), 0);
    ASSERT_TRUE(CHideWnd::GetInstance()->Create(kChannelWeb, &webLoop));
    ConnectProcConfigToMain();

    CProcConfig::GetInstance()->SaveUserConfig("langs", "");  // sends the default language
    const int64_t end = plat::MonotonicMs() + 10000;
    while (reconnects == 0 && plat::MonotonicMs() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(reconnects, 1);
    EXPECT_EQ(HelloLang(), "en");

    mainLoop.Post(kMsgStop, 0);
    mainThread.join();
    mainWnd.Destroy();
    CHideWnd::GetInstance()->Destroy();
}

}  // namespace
