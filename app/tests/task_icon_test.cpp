// The client's tray icon on the test double of the tray: menus, clicks,
// texts, tips, the animation driven tick by tick, and the exit.
#include "app/TaskIcon.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "plat/fake/tray_fake.h"

namespace {

using plat::TrayClick;
using plat::fake::FakeTray;

// Units of a UTF-8 text in UTF-16.
int Utf16Units(const std::string& s) {
    return KxUtf8ToWide(s.c_str()).GetLength();
}

class TaskIconTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::fake::SetTrayAvailable(true);
        TaskIconEnv env;
        env.sendToWeb = [this](int32_t c) {
            web.push_back(c);
            return bWebAlive;
        };
        env.sendToTunnel = [this](int32_t c) {
            tunnel.push_back(c);
            return bTunnelAlive;
        };
        env.startWebView = [this] { ++nStarted; };
        env.getChannel = [] { return CKxStringA("chan-7"); };
        env.postQuit = [this] { ++nQuit; };
        env.setTimer = [this](uint32_t id, int ms) {
            timers.push_back("set " + std::to_string(id) + " " + std::to_string(ms));
        };
        env.killTimer = [this](uint32_t id) { timers.push_back("kill " + std::to_string(id)); };
        icon.SetEnv(std::move(env));
        ASSERT_EQ(1, icon.CreateTrayWindow(u"velmio"));
        tray = plat::fake::LastTray();
        ASSERT_NE(nullptr, tray);
        tray->TakeCalls();
    }
    void Tick() { icon.OnWndMsg(kWmTimer, kTrayAnimTimer, 0); }
    // The last menu as "id:text" and "-".
    std::vector<std::string> LastMenu() const {
        std::vector<std::string> out;
        for (const auto& it : tray->menus.back())
            out.push_back(it.nId ? std::to_string(it.nId) + ":" + it.strText : "-");
        return out;
    }

    CTaskIcon icon;
    FakeTray* tray = nullptr;
    std::vector<int32_t> web, tunnel;
    std::vector<std::string> timers;
    bool bWebAlive = true, bTunnelAlive = true;
    int nStarted = 0, nQuit = 0;
};

TEST_F(TaskIconTest, StartsGreyWithTheStartTip) {
    EXPECT_EQ((plat::TrayImage{0x808080, -1}), tray->image);
    EXPECT_EQ("velmio", tray->strTip);
    EXPECT_TRUE(icon.HasIcon());
}

TEST_F(TaskIconTest, MenuHasTheChannelOnlyWithCtrlAltShift) {
    using namespace plat;
    const struct {
        uint32_t mods;
        bool channel;
    } cases[] = {
        {0, false},
        {kTrayModCtrl | kTrayModAlt, false},
        {kTrayModCtrl | kTrayModShift, false},
        {kTrayModAlt | kTrayModShift, false},
        {kTrayModCtrl | kTrayModAlt | kTrayModShift, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mods);
        tray->Click(TrayClick::kRightDown, c.mods);
        std::vector<std::string> want = {"3:连接/断开(&C)", "-", "2:隐藏/显示(&S)", "1:退出(&Q)"};
        if (c.channel) {
            want.push_back("-");
            want.push_back("5:chan-7");
        }
        EXPECT_EQ(want, LastMenu());
    }
    // The channel item does nothing.
    tray->Choose(kTrayItemChannel);
    EXPECT_TRUE(web.empty());
    EXPECT_EQ(0, nStarted);
    EXPECT_EQ(0, nQuit);
}

TEST_F(TaskIconTest, ClicksAndMenuItemsReachTheWebView) {
    const struct {
        const char* what;
        bool webAlive;
        std::vector<TrayClick> clicks;
        int item;  // 0: none
        std::vector<int32_t> sent;
        int started;
    } cases[] = {
        {"click", true, {TrayClick::kLeftDown}, 0, {123}, 0},
        {"click, web view gone: nothing more", false, {TrayClick::kLeftDown}, 0, {123}, 0},
        {"double click", true, {TrayClick::kLeftDown, TrayClick::kLeftDouble}, 0, {123, 121}, 0},
        {"connect item", true, {}, kTrayItemConnect, {125}, 0},
        {"connect item, web view gone", false, {}, kTrayItemConnect, {125}, 1},
        {"show/hide item", true, {}, kTrayItemShowHide, {121}, 0},
        {"show/hide item, web view gone", false, {}, kTrayItemShowHide, {121}, 1},
        {"reload (no item carries it)", true, {}, kTrayItemReload, {122}, 0},
        {"unknown id", true, {}, 42, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        web.clear();
        nStarted = 0;
        bWebAlive = c.webAlive;
        for (TrayClick k : c.clicks) tray->Click(k);
        if (c.item) tray->Choose(c.item);
        EXPECT_EQ(c.sent, web);
        EXPECT_EQ(c.started, nStarted);
        EXPECT_TRUE(icon.HasIcon());
    }
    EXPECT_EQ(0, nQuit);
}

TEST_F(TaskIconTest, TaskTexts) {
    const struct {
        const char* in;
        int id;
        std::u16string text;
    } cases[] = {
        {"-1:Connected now", -1, u"Connected now"},
        {"2:", 2, u""},
        {"7:unused", 7, u"unused"},
        {"-3", -3, u""},  // no colon: an empty text
        {"abc:x", 0, u"x"},
        {" 12:a:b", 12, u"a:b"},  // the first colon ends the id
        {"99999999999:big", INT_MAX, u"big"},
        {"-99999999999:small", INT_MIN, u"small"},
        {"1:\xff"
         "ok",
         1, u"\xfffdok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        icon.SetTaskText(c.in);
        EXPECT_EQ(CKxStringW(c.text.c_str()), icon.GetText(c.id));
    }
    icon.SetTaskText(nullptr);
    // Nothing is redrawn; the texts are used next time.
    EXPECT_TRUE(tray->TakeCalls().empty());
    icon.TraySetConnected();
    EXPECT_EQ("Connected now", tray->strTip);
    icon.TraySetDisconnected();
    EXPECT_EQ("", tray->strTip);
    tray->Click(TrayClick::kRightDown);
    EXPECT_EQ((std::vector<std::string>{"3:连接/断开(&C)", "-", "2:", "1:\xef\xbf\xbdok"}), LastMenu());
}

TEST_F(TaskIconTest, TipsAreCutTo127UnitsNeverInsideAPair) {
    const std::string a126(126, 'a');
    const struct {
        std::string tip;
        std::string shown;
    } cases[] = {
        {std::string(200, 'x'), std::string(127, 'x')},
        {std::string(127, 'x'), std::string(127, 'x')},
        // U+1F600 takes units 127 and 128: it goes whole.
        {a126 + "\xf0\x9f\x98\x80" + "zz", a126},
        // One unit earlier it fits.
        {std::string(125, 'a') + "\xf0\x9f\x98\x80" + "zz", std::string(125, 'a') + "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        icon.SetTaskText(("-1:" + c.tip).c_str());
        icon.TraySetConnected();
        EXPECT_EQ(c.shown, tray->strTip);
        EXPECT_LE(Utf16Units(tray->strTip), 127);
    }
}

TEST_F(TaskIconTest, ConnectingAnimatesEvery120msUntilConnected) {
    icon.TraySetConnecting();
    EXPECT_EQ((std::vector<std::string>{"set 101 120"}), timers);
    // Nothing changes before the first tick.
    EXPECT_TRUE(tray->TakeCalls().empty());
    for (int i = 0; i < 8; ++i) {
        Tick();
        const int k = i % 6;
        EXPECT_EQ((plat::TrayImage{0xE0A000, k}), tray->image) << i;
        EXPECT_EQ("Velmio加速器 - 连接中", tray->strTip);
    }
    icon.TraySetConnected();
    EXPECT_EQ("kill 101", timers.back());
    EXPECT_EQ((plat::TrayImage{0x20A040, -1}), tray->image);
    EXPECT_EQ("Velmio加速器 - 已经连接", tray->strTip);
    // A later connect starts from the first frame again.
    icon.TraySetConnecting();
    Tick();
    EXPECT_EQ((plat::TrayImage{0xE0A000, 0}), tray->image);
    icon.TraySetDisconnected();
    EXPECT_EQ((plat::TrayImage{0x808080, -1}), tray->image);
    EXPECT_EQ("Velmio加速器 - 未连接", tray->strTip);
}

TEST_F(TaskIconTest, ConnectedWithinOneTickShowsNoFrame) {
    icon.TraySetConnecting();
    icon.TraySetConnected();
    EXPECT_EQ((std::vector<std::string>{"set 101 120", "kill 101"}), timers);
    const std::vector<std::string> calls = tray->TakeCalls();
    EXPECT_EQ((std::vector<std::string>{"Image 20A040 -1", "Tip Velmio加速器 - 已经连接"}), calls);
}

TEST_F(TaskIconTest, QuitWithoutTunnelStillEndsTheLoop) {
    bTunnelAlive = false;
    tray->Choose(kTrayItemQuit);
    EXPECT_TRUE(tray->bRemoved);
    EXPECT_FALSE(icon.HasIcon());
    EXPECT_EQ(std::vector<int32_t>{133}, web);
    EXPECT_EQ(std::vector<int32_t>{140}, tunnel);
    EXPECT_EQ(1, nQuit);
    // The icon is gone: later states change nothing.
    tray->TakeCalls();
    icon.TraySetConnected();
    icon.TraySetConnecting();
    Tick();
    EXPECT_TRUE(tray->TakeCalls().empty());
}

TEST_F(TaskIconTest, DestroyRemovesTheIcon) {
    EXPECT_EQ(0, icon.OnWndMsg(kWmDestroy, 0, 0));
    EXPECT_TRUE(tray->bRemoved);
    EXPECT_FALSE(icon.HasIcon());
    EXPECT_TRUE(web.empty());
}

TEST(TaskIconNoDisplay, EverythingButTheIconStillWorks) {
    plat::fake::SetTrayAvailable(false);
    CTaskIcon icon;
    std::vector<int32_t> web;
    int nQuit = 0;
    TaskIconEnv env;
    env.sendToWeb = [&](int32_t c) {
        web.push_back(c);
        return true;
    };
    env.postQuit = [&] { ++nQuit; };
    icon.SetEnv(std::move(env));
    EXPECT_EQ(1, icon.CreateTrayWindow(u"velmio"));
    EXPECT_FALSE(icon.HasIcon());
    icon.TraySetConnecting();
    icon.OnWndMsg(kWmTimer, kTrayAnimTimer, 0);
    icon.TraySetConnected();
    icon.SetTaskText("-1:x");
    EXPECT_EQ(CKxStringW(u"x"), icon.GetText(-1));
    icon.Exit();
    EXPECT_EQ(std::vector<int32_t>{133}, web);
    EXPECT_EQ(1, nQuit);
    plat::fake::SetTrayAvailable(true);
}

}  // namespace
