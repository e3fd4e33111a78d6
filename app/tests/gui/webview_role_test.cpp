// The web-view role as a real process: a stand-in main process in a runtime
// folder of its own starts `velmio /zoqpewnrtyvxmbcuagl5ua <ms>` on a display
// of the test's own, gets 107, shows and hides the window with 121 (102,
// 103), reloads it with 122, and ends it with 133 (99, exit 0). The window is
// watched from outside with xwininfo.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app/HideWnd.h"
#include "app/demo/standIn.h"
#include "app/tests/gui/gui_util.h"
#include "kxLib/tests/kxTestDir.h"
#include "tests/tools/respack_build.h"

namespace {

using namespace velmio_gui;

// "IsViewable", "IsUnMapped" or "" (no such window) and the geometry of the
// window titled Velmio.
std::string WindowMapState(const std::string& display, int* w = nullptr, int* h = nullptr) {
    int out = -1;
    const pid_t pid = Spawn({"xwininfo", "-display", display, "-name", "Velmio"}, {}, nullptr, &out);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    close(out);
    waitpid(pid, nullptr, 0);
    auto field = [&](const char* name) {
        const size_t at = text.find(name);
        return at == std::string::npos
                   ? std::string()
                   : text.substr(at + strlen(name), text.find('\n', at) - at - strlen(name));
    };
    if (w) *w = std::atoi(field("Width: ").c_str());
    if (h) *h = std::atoi(field("Height: ").c_str());
    return field("Map State: ");
}

bool WaitMapState(const std::string& display, const std::string& want) {
    for (int i = 0; i < 200; ++i) {
        if (WindowMapState(display) == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(WebViewRole, AStandInMainStartsDrivesAndEndsTheView) {
    if (!HaveProgram("Xvfb") || !HaveProgram("xwininfo")) GTEST_SKIP() << "Xvfb or xwininfo is not installed";
    Display display;
    ASSERT_FALSE(display.Name().empty());
    KxTestDir dir;
    CStandInMain standIn;
    ASSERT_TRUE(standIn.Start(dir.path()));
    ViewProcess folders(dir.path());  // home/ with the page's pack
    folders.UsePage({{"index.html",
                      "<!doctype html><style>html,body{margin:0}body{width:320px;height:200px}</style>"
                      "<body style='background:#123456'>role</body>"}});

    const pid_t view = Spawn({VELMIO_EXE, "/zoqpewnrtyvxmbcuagl5ua", "1234567890"},
                             {"DISPLAY=" + display.Name(), "XDG_RUNTIME_DIR=" + standIn.Base(),
                              "VELMIO_HOME=" + dir.path() + "home/", std::string("VELMIO_PAGE_HOST=") + kHost,
                              "DBUS_SESSION_BUS_ADDRESS=disabled:", "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"},
                             nullptr, nullptr);
    ASSERT_GT(view, 0);
    ASSERT_TRUE(standIn.WaitCmd(107, 20000));
    ASSERT_TRUE(WaitMapState(display.Name(), "IsViewable")) << "the window never showed";
    int w = 0, h = 0;
    WindowMapState(display.Name(), &w, &h);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 200);

    CHideWndPeer web(kChannelWeb);
    ASSERT_EQ(web.Send(121, nullptr, 0), 1);
    EXPECT_TRUE(standIn.WaitCmd(103, 10000));
    EXPECT_TRUE(WaitMapState(display.Name(), "IsUnMapped"));
    ASSERT_EQ(web.Send(121, nullptr, 0), 1);
    EXPECT_TRUE(standIn.WaitCmd(102, 10000));
    EXPECT_TRUE(WaitMapState(display.Name(), "IsViewable"));
    ASSERT_EQ(web.Send(123, nullptr, 0), 1);
    EXPECT_TRUE(standIn.WaitCmd(102, 10000, 2));

    // 133 ends the view: it tells the main process 99 and exits 0.
    ASSERT_EQ(web.Send(133, nullptr, 0), 1);
    EXPECT_TRUE(standIn.WaitCmd(99, 10000));
    int st = -1;
    for (int i = 0; i < 200 && waitpid(view, &st, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    kill(view, SIGKILL);
    waitpid(view, nullptr, 0);
    standIn.Stop();
}

}  // namespace
