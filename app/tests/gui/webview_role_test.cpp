// The web-view role as a real process: a stand-in main process in a runtime
// folder of its own starts `velmio /zoqpewnrtyvxmbcuagl5ua <ms>` on a display
// of the test's own, gets 107, shows and hides the window with 121 (102,
// 103), reloads it with 122, and ends it with 133 (99, exit 0). The window is
// watched from outside with xwininfo.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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

TEST(WebViewRole, KillingTheMainProcessEndsTheView) {
    if (!HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    Display display;
    ASSERT_FALSE(display.Name().empty());
    KxTestDir dir;
    ViewProcess folders(dir.path());
    folders.UsePage({{"index.html", "<!doctype html><body>role</body>"}});
    // The stand-in runs in a child process of its own so that it can be
    // killed; the view it starts is reparented to this process.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t main = fork();
    ASSERT_GE(main, 0);
    if (main == 0) {
        CStandInMain standIn;
        if (!standIn.Start(dir.path())) _exit(1);
        const pid_t view =
            Spawn({VELMIO_EXE, "/zoqpewnrtyvxmbcuagl5ua", "1234567890"},
                  {"DISPLAY=" + display.Name(), "XDG_RUNTIME_DIR=" + standIn.Base(),
                   "VELMIO_HOME=" + dir.path() + "home/", std::string("VELMIO_PAGE_HOST=") + kHost,
                   "DBUS_SESSION_BUS_ADDRESS=disabled:", "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"},
                  nullptr, nullptr);
        // Told only once the view has reached the main process (107).
        if (view > 0 && standIn.WaitCmd(107, 20000)) {
            [[maybe_unused]] ssize_t w = write(fds[1], &view, sizeof view);
        }
        for (;;) pause();
    }
    close(fds[1]);
    pid_t view = -1;
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 30000), 0);
    ASSERT_EQ(read(fds[0], &view, sizeof view), ssize_t(sizeof view));
    close(fds[0]);
    ASSERT_TRUE(WaitMapState(display.Name(), "IsViewable"));

    kill(main, SIGKILL);
    waitpid(main, nullptr, 0);
    const auto t0 = std::chrono::steady_clock::now();
    int st = -1;
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        ended = waitpid(view, &st, WNOHANG) == view;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(ended);
    EXPECT_LT(ms, 5000);  // tens of milliseconds on an idle machine
    std::printf("the view ended %lld ms after the main process\n", static_cast<long long>(ms));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    if (!ended) {
        kill(view, SIGKILL);
        waitpid(view, nullptr, 0);
    }
}

}  // namespace
