// CWkeWebView over the test double of the window: first showing, commands,
// page loads, navigation, new windows, failed loads, a web process that
// ends, the tip address and the watch on the main process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/WkeWebView.h"
#include "kxLib/kxSystem.h"
#include "kxLib/tests/kxTestDir.h"
#include "plat/fake/webview_fake.h"
#include "tests/tools/respack_build.h"

namespace {

using plat::fake::FakeWebView;

class WkeWebViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(m_dir / "exe");
        std::filesystem::create_directories(m_dir / "home");
        WriteText(m_dir / "exe/velmio.res",
                  SealResPack(BuildResPackPlain({{"index.html", "<p>page</p>"}, {"a.svg", "<svg/>"}})));
        plat::fake::SetScreenSize(1280, 800);
        SetShellOpenLauncher([this](const std::vector<std::string>& argv) {
            std::lock_guard<std::mutex> g(m_lock);
            m_vtOpened.push_back(argv.back());
            return true;
        });
    }
    void TearDown() override { SetShellOpenLauncher(nullptr); }

    CWkeWebView::Setup MakeSetup(bool bTip = false) {
        CWkeWebView::Setup s;
        s.bTip = bTip;
        s.strExeDir = CKxStringW((m_dir / "exe/").c_str());
        s.strProductDir = CKxStringW((m_dir / "home/").c_str());
        s.strHost = "uihost.localhost";
        s.sendToMain = [this](int n) {
            std::lock_guard<std::mutex> g(m_lock);
            m_vtSent.push_back(n);
            return m_bMainAnswers;
        };
        s.getMainPid = [this] { return m_nMainPid; };
        s.setRunStage = [this](int n) {
            std::lock_guard<std::mutex> g(m_lock);
            m_vtStages.push_back(n);
        };
        s.nowMs = [this] { return m_llNow; };
        s.createCommandWindow = [this](plat::Loop* pLoop) {
            EXPECT_NE(pLoop, nullptr);
            ++m_nCommandWindows;
            return true;
        };
        return s;
    }

    std::vector<int> Sent() {
        std::lock_guard<std::mutex> g(m_lock);
        std::vector<int> out;
        out.swap(m_vtSent);
        return out;
    }

    KxTestDir m_dir;
    std::mutex m_lock;
    std::vector<int> m_vtSent, m_vtStages;
    std::vector<std::string> m_vtOpened;
    bool m_bMainAnswers = false;  // the watcher then ends the view at once
    int m_nMainPid = -1;
    int64_t m_llNow = 1000000;
    int m_nCommandWindows = 0;
};

TEST_F(WkeWebViewTest, CreateViewLoadsThePageAndFirstShowingSizesAndCentres) {
    CWkeWebView view(MakeSetup());
    ASSERT_EQ(view.CreateView(), 1);
    FakeWebView* f = plat::fake::LastWebView();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->cfg.strOrigin, "https://uihost.localhost");
    EXPECT_EQ(f->cfg.strStorageDir, m_dir / "home/");
    EXPECT_EQ(f->cfg.strExtensionDir, m_dir / "exe/webext/");
    EXPECT_EQ(f->cfg.nWidth, 770);
    EXPECT_EQ(f->cfg.nHeight, 524);
    EXPECT_FALSE(f->cfg.bDeveloperExtras);
    EXPECT_EQ(m_nCommandWindows, 1);  // "pipewkeiuiuu", in the main view only
    EXPECT_EQ(f->TakeCalls(),
              (std::vector<std::string>{"Title Velmio", "LoadBytes https://uihost.localhost/?#/"}));
    EXPECT_EQ(f->strData, "<p>page</p>");
    EXPECT_EQ(f->strMime, "text/html");

    // Loaded while hidden: measured, sized, centred, shown.
    f->ev.onLoadFinished();
    plat::fake::RunIdle();
    EXPECT_EQ(f->TakeCalls(),
              (std::vector<std::string>{"Measure", "Resize 400 300", "Move 440 250", "Show"}));
    // Loaded again while shown: nothing.
    f->ev.onLoadFinished();
    plat::fake::RunIdle();
    EXPECT_TRUE(f->TakeCalls().empty());

    // A page that cannot tell its size keeps 770 x 524, centred.
    f->ev.onLoadFinished();
    f->state.bVisible = false;
    f->nMeasureW = 0;
    f->ev.onLoadFinished();
    plat::fake::RunIdle();
    EXPECT_EQ(f->TakeCalls(), (std::vector<std::string>{"Measure", "Move 440 250", "Show"}));
    EXPECT_EQ(f->rect.w, 400);  // the earlier size stays
}

TEST_F(WkeWebViewTest, AnInspectorFileBesideTheExecutableOpensTheInspector) {
    std::filesystem::create_directories(m_dir / "exe/dev_tools");
    WriteText(m_dir / "exe/dev_tools/inspector.html", "");
    CWkeWebView view(MakeSetup());
    ASSERT_EQ(view.CreateView(), 1);
    FakeWebView* f = plat::fake::LastWebView();
    EXPECT_TRUE(f->cfg.bDeveloperExtras);  // with the context menu
    f->TakeCalls();
    f->ev.onLoadFinished();
    plat::fake::RunIdle();
    const std::vector<std::string> calls = f->TakeCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Inspector"), calls.end());
}

TEST_F(WkeWebViewTest, ResourcesComeFromThePack) {
    CWkeWebView view(MakeSetup());
    ASSERT_EQ(view.CreateView(), 1);
    FakeWebView* f = plat::fake::LastWebView();
    std::string body, mime;
    ASSERT_TRUE(f->ev.onResource("https://uihost.localhost/a.svg?x#y", &body, &mime));
    EXPECT_EQ(body, "<svg/>");
    EXPECT_EQ(mime, "image/svg+xml");
    EXPECT_FALSE(f->ev.onResource("https://uihost.localhost/missing.js", &body, &mime));  // empty text/html
    EXPECT_FALSE(f->ev.onResource("https://other.localhost/a.svg", &body, &mime));
}

TEST_F(WkeWebViewTest, CommandsShowHideAndReload) {
    CWkeWebView view(MakeSetup());
    ASSERT_EQ(view.CreateView(), 1);
    FakeWebView* f = plat::fake::LastWebView();
    f->TakeCalls();
    Sent();
    f->state.bVisible = true;
    view.OnCommand(121);  // visible: hide
    EXPECT_EQ(f->TakeCalls(), (std::vector<std::string>{"Hide"}));
    view.OnCommand(121);  // hidden: show and focus
    EXPECT_EQ(f->TakeCalls(), (std::vector<std::string>{"Present"}));
    EXPECT_TRUE(f->state.bActive);
    view.MiniSize();
    EXPECT_EQ(f->TakeCalls(), (std::vector<std::string>{"Iconify"}));
    view.OnCommand(121);  // minimised: restore
    EXPECT_EQ(f->TakeCalls(), (std::vector<std::string>{"Deiconify", "Present"}));
    view.OnCommand(123);
    EXPECT_EQ(f->TakeCalls(), (std::vector<std::string>{"Present"}));
    view.OnCommand(122);
    EXPECT_EQ(f->TakeCalls(), (std::vector<std::string>{"LoadBytes https://uihost.localhost/?#/"}));
    view.HideWindow();
    f->TakeCalls();
    // 102 for every showing, 103 for every hiding.
    const std::vector<int> sent = Sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 102), 3);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 103), 2);
}

TEST_F(WkeWebViewTest, NavigationNewWindowsAndFailedLoads) {
    CWkeWebView view(MakeSetup());
    ASSERT_EQ(view.CreateView(), 1);
    FakeWebView* f = plat::fake::LastWebView();
    f->TakeCalls();
    // A stopped navigation to the site loads the page from the pack again.
    f->ev.onNavigation("https://uihost.localhost/other.html");
    EXPECT_EQ(f->TakeCalls(), (std::vector<std::string>{"LoadBytes https://uihost.localhost/?#/"}));
    // The local development page falls back to the page; other failures do nothing.
    const struct {
        const char* url;
        bool reload;
    } failed[] = {{"http://127.0.0.1:8080/", true},   {"http://localhost:8080/", true},
                  {"http://127.0.0.1:8080/x", false}, {"http://127.0.0.1:8081/", false},
                  {"https://127.0.0.1:8080/", false}, {"http://example.invalid/", false}};
    for (const auto& r : failed) {
        f->ev.onLoadFailed(r.url);
        EXPECT_EQ(f->TakeCalls().size(), r.reload ? 1u : 0u) << r.url;
    }
    // New windows: http and https go to the browser, nothing else does.
    for (const char* url : {"http://127.0.0.1:9/a", "https://x.invalid/", "file:///etc/passwd",
                            "javascript:1", "HTTP://127.0.0.1/", "ftp://x/"})
        f->ev.onNewWindow(url);
    EXPECT_EQ(m_vtOpened, (std::vector<std::string>{"http://127.0.0.1:9/a", "https://x.invalid/"}));
    EXPECT_TRUE(f->TakeCalls().empty());
}

TEST_F(WkeWebViewTest, AWebProcessThatEndsTwiceWithinTenSecondsEndsTheView) {
    m_bMainAnswers = true;
    m_nMainPid = -1;  // the watcher gives up at once: no loop wait here
    CWkeWebView view(MakeSetup());
    ASSERT_EQ(view.CreateView(), 1);
    FakeWebView* f = plat::fake::LastWebView();
    f->TakeCalls();
    f->ev.onWebProcessGone();  // reloaded
    EXPECT_EQ(f->TakeCalls(), (std::vector<std::string>{"LoadBytes https://uihost.localhost/?#/"}));
    m_llNow += 10000;
    f->ev.onWebProcessGone();  // 10 s later: reloaded again
    EXPECT_EQ(f->TakeCalls(), (std::vector<std::string>{"LoadBytes https://uihost.localhost/?#/"}));
    m_llNow += 9999;
    f->ev.onWebProcessGone();  // within 10 s: the loop ends, an open box answered first
    EXPECT_EQ(f->TakeCalls(), (std::vector<std::string>{"CloseDialogs"}));
    EXPECT_TRUE(plat::fake::GuiQuitCalled());
}

TEST_F(WkeWebViewTest, TipViewAddressAndWindow) {
    CWkeWebView::Setup s = MakeSetup(true);
    // "a b#é?%" in Base64: the blank, the non-ASCII bytes and nothing else escaped.
    s.strTipParam = "YSBiI8OpPyU=";
    CWkeWebView view(s);
    ASSERT_EQ(view.CreateView(), 1);
    FakeWebView* f = plat::fake::LastWebView();
    EXPECT_EQ(view.GetPageAddress(), "https://uihost.localhost/?#/a%20b#%C3%A9?%");
    const std::vector<std::string> calls = f->TakeCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "KeepAbove");
    EXPECT_EQ(f->strData, "<p>page</p>");  // still the site's index
    EXPECT_EQ(m_nCommandWindows, 0);
}

TEST_F(WkeWebViewTest, TipSuffixTable) {
    const struct {
        const char* base64;
        const char* want;
    } rows[] = {
        {"", ""}, {"aWQ9Nw==", "id=7"}, {"AAEC", "%00%01%02"}, {"fn8g", "~%7F%20"}, {"IX4=", "!~"},
    };
    for (const auto& r : rows) EXPECT_EQ(TipSuffix(r.base64), r.want) << r.base64;
    // Whatever the text decodes to, the suffix is printable ASCII without blanks.
    for (const char* text : {"not base64!", "////", "gICA", "AA=="}) {
        for (unsigned char c : TipSuffix(text)) EXPECT_TRUE(c >= 0x21 && c <= 0x7E) << text;
    }
}

TEST_F(WkeWebViewTest, TheLoopEndsWhenTheMainProcessEnds) {
    // A stand-in main process that the watcher waits for.
    const pid_t main = fork();
    if (main == 0) {
        pause();
        _exit(0);
    }
    m_bMainAnswers = true;
    m_nMainPid = main;
    {
        CWkeWebView view(MakeSetup());
        ASSERT_EQ(view.CreateView(), 1);
        std::thread killer([main] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            kill(main, SIGKILL);
        });
        const auto t0 = std::chrono::steady_clock::now();
        view.runMessageLoop();
        const auto took = std::chrono::steady_clock::now() - t0;
        killer.join();
        EXPECT_LT(took, std::chrono::seconds(5));
        const std::vector<int> sent = Sent();
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent.front(), 107);
        EXPECT_EQ(sent.back(), 99);
    }
    waitpid(main, nullptr, 0);
    std::lock_guard<std::mutex> g(m_lock);
    EXPECT_EQ(m_vtStages, (std::vector<int>{102, 103, 105, 106, 107, 151, 152, 190}));
}

TEST_F(WkeWebViewTest, AMainProcessThatCannotBeToldEndsTheViewAtOnce) {
    m_bMainAnswers = false;
    CWkeWebView view(MakeSetup());
    ASSERT_EQ(view.CreateView(), 1);
    view.runMessageLoop();
    EXPECT_TRUE(plat::fake::GuiQuitCalled());
    const std::vector<int> sent = Sent();
    EXPECT_EQ(sent, (std::vector<int>{107, 99}));
}

}  // namespace
