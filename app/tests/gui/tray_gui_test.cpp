// The real main process on a display of its own with a system tray
// (trayer), its web view and tunnel the stand-in velmio-role-peer: the
// icon's colours and animation read from screenshots, clicks and the menu
// driven with xdotool, the exit from the menu; and a box raised inside a
// command handler that leaves the loop running.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/HideWnd.h"
#include "app/demo/standIn.h"
#include "app/tests/gui/gui_util.h"
#include "kxLib/tests/kxTestDir.h"
#include "plat/process.h"

namespace {

using namespace velmio_gui;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 20000;

bool WaitFor(const std::function<bool()>& cond, int ms = kWaitMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

// What a program prints; *pStatus its exit status.
std::string Capture(const std::vector<std::string>& argv, int* pStatus = nullptr) {
    int out = -1;
    const pid_t p = Spawn(argv, {}, nullptr, &out);
    std::string text;
    char buf[4096];
    ssize_t n;
    while (out >= 0 && (n = read(out, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    if (out >= 0) close(out);
    int st = -1;
    if (p > 0) waitpid(p, &st, 0);
    if (pStatus) *pStatus = st;
    return text;
}

struct Rgb {
    int r = 0, g = 0, b = 0;
};

bool Near(const Rgb& c, uint32_t rgb, int tol = 48) {
    return std::abs(c.r - int(rgb >> 16)) <= tol && std::abs(c.g - int((rgb >> 8) & 0xFF)) <= tol &&
           std::abs(c.b - int(rgb & 0xFF)) <= tol;
}

bool Dark(const Rgb& c) {
    return c.r < 0x70 && c.g < 0x70 && c.b < 0x70;
}

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// One screenshot of a part of the screen.
struct Shot {
    Rect area;
    std::vector<Rgb> px;
    Rgb At(int x, int y) const {
        x = std::clamp(x, 0, area.w - 1);
        y = std::clamp(y, 0, area.h - 1);
        return px[size_t(y * area.w + x)];
    }
};

class Rig {
public:
    ~Rig() { Stop(); }

    // Display, tray, log viewer and the main process. False (with the reason
    // in skip) when a program the test needs is missing.
    bool Start(std::string* skip) {
        for (const char* p : {"Xvfb", "trayer", "xdotool", "import"})
            if (!HaveProgram(p)) {
                *skip = std::string(p) + " is not installed";
                return false;
            }
        m_pDisplay = std::make_unique<Display>();
        if (m_pDisplay->Name().empty()) {
            *skip = "Xvfb did not start";
            return false;
        }
        m_nTray = Spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                         "32", "--SetDockType", "true", "--transparent", "false"},
                        {"DISPLAY=" + m_pDisplay->Name()}, nullptr, nullptr);
        EXPECT_TRUE(m_viewer.Start());
        m_strRun = m_dir / "run";
        mkdir(m_strRun.c_str(), 0700);
        mkdir((m_dir / "home").c_str(), 0755);
        // This process sends to the main process as its page would.
        setenv("XDG_RUNTIME_DIR", m_strRun.c_str(), 1);
        plat::SpawnOptions opt;
        opt.env = {"DISPLAY=" + m_pDisplay->Name(), "VELMIO_HOME=" + m_dir / "home/",
                   "HOME=" + m_dir / "home", "XDG_RUNTIME_DIR=" + m_strRun,
                   "VELMIO_LOG_PORT=" + std::to_string(m_viewer.Port()),
                   std::string("VELMIO_WEBVIEW_EXE=") + VELMIO_ROLE_PEER_EXE,
                   std::string("VELMIO_TUNNEL_EXE=") + VELMIO_ROLE_PEER_EXE,
                   std::string("VELMIO_PKEXEC=") + VELMIO_FAKE_PKEXEC_EXE,
                   std::string("FAKE_PKEXEC_EXEC=") + VELMIO_ROLE_PEER_EXE, "ROLE_PEER_LOG=" + PeerLog(),
                   "VELMIO_MESSAGE_LOG=",
                   // The tunnel stand-in leaves its login to the test (142),
                   // and logs beside the page's, also started through pkexec
                   // (a run that is not root).
                   "ROLE_PEER_IGNORE=138", "ROLE_PEER_TUNNEL_LOG=" + PeerLog(),
                   "FAKE_PKEXEC_KEEP=ROLE_PEER_IGNORE,ROLE_PEER_TUNNEL_LOG",
                   "VELMIO_HOME_PAGE_HOST=", "DBUS_SESSION_BUS_ADDRESS=disabled:", "NO_AT_BRIDGE=1"};
        if (plat::SpawnProcess(VELMIO_EXE, {"velmio"}, opt, &m_main) != 0) return false;
        m_bMain = true;
        return true;
    }

    void Stop() {
        if (m_bMain) {
            plat::SignalProcess(m_main, SIGKILL);
            plat::WaitProcess(&m_main, 5000, nullptr);
            plat::ReleaseProcess(&m_main);
            m_bMain = false;
        }
        // The stand-ins outlive a killed main process.
        std::istringstream in(ReadText(PeerLog()));
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.rfind(" pid ");
            if (line.rfind("argv", 0) == 0 && at != std::string::npos)
                kill(atoi(line.c_str() + at + 5), SIGKILL);
        }
        if (m_nTray > 0) {
            kill(m_nTray, SIGTERM);
            waitpid(m_nTray, nullptr, 0);
            m_nTray = -1;
        }
        m_viewer.Stop();
        m_pDisplay.reset();
    }

    std::string PeerLog() const { return m_dir / "peer.log"; }
    // What the stand-ins got and the main process's last log lines, for a
    // failure's message.
    std::string Dump() {
        std::string out = "stand-ins:\n" + ReadText(PeerLog()) + "main process log:\n";
        const std::vector<std::string> lines = m_viewer.Lines();
        for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
            out += lines[i] + "\n";
        return out;
    }
    // How many times a stand-in got command n.
    int Count(int n) const {
        std::istringstream in(ReadText(PeerLog()));
        int c = 0;
        const std::string want = "cmd " + std::to_string(n) + " ";
        for (std::string line; std::getline(in, line);) c += line.rfind(want, 0) == 0 ? 1 : 0;
        return c;
    }
    bool WaitCount(int n, int count) {
        return WaitFor([&] { return Count(n) >= count; });
    }

    int SendToMain(int32_t nCmd, const std::string& data = {}) {
        return m_toMain.Send(nCmd, data.empty() ? nullptr : data.data(), int32_t(data.size()));
    }

    // The icon's place: once the main process has logged that a tray took
    // it, its window in the tray (the tray may still resize it after the
    // line, so the window itself is asked).
    bool IconRect(Rect* r) {
        bool embedded = false;
        for (const std::string& line : m_viewer.Lines()) embedded |= line.rfind("tray icon at ", 0) == 0;
        if (!embedded) return false;
        std::istringstream ids(XdoOut({"search", "--onlyvisible", "--class", "velmio"}));
        for (std::string id; std::getline(ids, id);) {
            std::istringstream in(XdoOut({"getwindowgeometry", "--shell", id}));
            Rect g;
            for (std::string line; std::getline(in, line);) {
                sscanf(line.c_str(), "X=%d", &g.x);
                sscanf(line.c_str(), "Y=%d", &g.y);
                sscanf(line.c_str(), "WIDTH=%d", &g.w);
                sscanf(line.c_str(), "HEIGHT=%d", &g.h);
            }
            // In the tray along the top edge (a menu or box is lower).
            if (g.w > 0 && g.h > 0 && g.y + g.h <= 40) {
                *r = g;
                return true;
            }
        }
        return false;
    }

    bool Take(const Rect& area, Shot* s) {
        char geo[64];
        snprintf(geo, sizeof geo, "%dx%d+%d+%d", area.w, area.h, area.x, area.y);
        int st = -1;
        const std::string text = Capture(
            {"import", "-display", m_pDisplay->Name(), "-window", "root", "-crop", geo, "txt:-"}, &st);
        if (st != 0) return false;
        s->area = area;
        s->px.assign(size_t(area.w * area.h), Rgb{});
        int maxv = 255;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            int w, h, m;
            if (sscanf(line.c_str(), "# ImageMagick pixel enumeration: %d,%d,%d", &w, &h, &m) == 3) {
                maxv = m;
                continue;
            }
            int x, y, r, g, b;
            if (sscanf(line.c_str(), "%d,%d: (%d,%d,%d", &x, &y, &r, &g, &b) != 5) continue;
            if (x < 0 || y < 0 || x >= area.w || y >= area.h) continue;
            s->px[size_t(y * area.w + x)] = {r * 255 / maxv, g * 255 / maxv, b * 255 / maxv};
        }
        return true;
    }

    // The icon's centre in a fresh screenshot.
    bool Centre(Rgb* c, Rect* pRect = nullptr) {
        Rect r;
        Shot s;
        if (!IconRect(&r) || !Take(r, &s)) return false;
        *c = s.At(r.w / 2, r.h / 2);
        if (pRect) *pRect = r;
        return true;
    }
    bool WaitCentre(uint32_t rgb, int ms = kWaitMs) {
        return WaitFor(
            [&] {
                Rgb c;
                return Centre(&c) && Near(c, rgb);
            },
            ms);
    }

    // Which of the six dot places is dark in a shot of the icon; -1 none.
    int DotPlace() {
        Rect r;
        Shot s;
        if (!IconRect(&r) || !Take(r, &s)) return -1;
        if (!Near(s.At(r.w / 2, r.h / 2), 0xE0A000)) return -1;
        const double size = std::min(r.w, r.h);
        const double d = size * 0.29;  // the dot's distance from the centre
        int found = -1;
        for (int k = 0; k < 6; ++k) {
            const double a = k * 3.14159265358979 / 3.0;
            const int x = int(r.w / 2.0 + d * std::sin(a));
            const int y = int(r.h / 2.0 - d * std::cos(a));
            if (Dark(s.At(x, y))) {
                if (found >= 0) return -1;  // two dark places: not one frame
                found = k;
            }
        }
        return found;
    }

    // xdotool on the test's display: its output, *pStatus its exit status.
    std::string XdoOut(const std::vector<std::string>& args, int* pStatus = nullptr) {
        // A hung xdotool (a focus that never comes) must not hang the test.
        std::vector<std::string> argv{"timeout", "10", "env", "DISPLAY=" + m_pDisplay->Name(), "xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Capture(argv, pStatus);
    }
    int Xdo(const std::vector<std::string>& args) {
        int st = -1;
        XdoOut(args, &st);
        return st;
    }
    // A menu is a top-level window of the program while it is open.
    bool MenuOpen() {
        return !XdoOut({"search", "--maxdepth", "1", "--onlyvisible", "--class", "velmio"}).empty();
    }

    std::unique_ptr<Display> m_pDisplay;
    CLogViewer m_viewer;
    plat::Process m_main;
    bool m_bMain = false;

private:
    KxTestDir m_dir;
    std::string m_strRun;
    pid_t m_nTray = -1;
    CHideWndPeer m_toMain{kChannelMain};
};

#define START_RIG(rig)                                  \
    do {                                                \
        std::string skip_;                              \
        if (!(rig).Start(&skip_)) {                     \
            if (!skip_.empty()) GTEST_SKIP() << skip_;  \
            FAIL() << "the main process did not start"; \
        }                                               \
    } while (0)

TEST(TrayGui, StateClicksMenuAndQuit) {
    Rig rig;
    START_RIG(rig);
    // Grey once a tray has taken it.
    ASSERT_TRUE(rig.WaitCentre(0x808080)) << "no grey icon in the tray";

    // Connecting: amber, the dot going round.
    ASSERT_EQ(1, rig.SendToMain(105, std::string("request", 8)));
    std::set<int> places;
    ASSERT_TRUE(WaitFor([&] {
        const int k = rig.DotPlace();
        if (k >= 0) places.insert(k);
        return places.size() >= 3;
    })) << "dot places seen: "
        << places.size() << "\n"
        << rig.Dump();
    // The tunnel stand-in has the request: its 142 and 143 count now.
    ASSERT_TRUE(rig.WaitCount(138, 1)) << rig.Dump();
    ASSERT_EQ(1, rig.SendToMain(142));
    EXPECT_TRUE(rig.WaitCentre(0x20A040)) << "not green when connected";
    ASSERT_EQ(1, rig.SendToMain(143));
    EXPECT_TRUE(rig.WaitCentre(0x808080)) << "not grey when disconnected";

    Rect r;
    ASSERT_TRUE(rig.IconRect(&r));
    const std::string cx = std::to_string(r.x + r.w / 2), cy = std::to_string(r.y + r.h / 2);
    // A double click only counts as one within the double-click time: the
    // click groups below are kept apart by more than that.
    const auto apart = [] { std::this_thread::sleep_for(std::chrono::milliseconds(600)); };
    ASSERT_EQ(0, rig.Xdo({"mousemove", cx, cy, "click", "1"}));
    ASSERT_TRUE(rig.WaitCount(123, 1));
    apart();
    ASSERT_EQ(0, rig.Xdo({"click", "--repeat", "2", "--delay", "80", "1"}));
    ASSERT_TRUE(rig.WaitCount(121, 1));
    EXPECT_EQ(2, rig.Count(123));  // the second press of the pair gives nothing

    // Menu: the first item, then past the separator to show/hide.
    apart();
    ASSERT_EQ(0, rig.Xdo({"click", "3"}));
    ASSERT_TRUE(WaitFor([&] { return rig.MenuOpen(); })) << "no menu";
    ASSERT_EQ(0, rig.Xdo({"key", "Down", "Down", "Return"}));
    ASSERT_TRUE(rig.WaitCount(121, 2));
    ASSERT_TRUE(WaitFor([&] { return !rig.MenuOpen(); }));
    EXPECT_TRUE(rig.m_viewer.WaitLine("tray menu: 3 - 2 1", 1000));

    // With Ctrl, Alt and Shift held the channel is added.
    ASSERT_EQ(
        0, rig.Xdo({"keydown", "ctrl+alt+shift", "sleep", "0.3", "click", "3", "keyup", "ctrl+alt+shift"}));
    EXPECT_TRUE(rig.m_viewer.WaitLine("tray menu: 3 - 2 1 - 5", kWaitMs));
    ASSERT_TRUE(WaitFor([&] { return rig.MenuOpen(); }));
    ASSERT_EQ(0, rig.Xdo({"key", "Escape"}));
    ASSERT_TRUE(WaitFor([&] { return !rig.MenuOpen(); }));
    EXPECT_EQ(2, rig.Count(121));

    // Quit: the web view gets 133, the tunnel 140, and the process ends.
    apart();
    ASSERT_EQ(0, rig.Xdo({"click", "3"}));
    ASSERT_TRUE(WaitFor([&] { return rig.MenuOpen(); }));
    ASSERT_EQ(0, rig.Xdo({"key", "Down", "Down", "Down", "Return"}));
    ASSERT_TRUE(rig.WaitCount(133, 1));
    ASSERT_TRUE(rig.WaitCount(140, 1));
    int code = -1;
    ASSERT_EQ(0, plat::WaitProcess(&rig.m_main, 2000, &code)) << "still running 2 s after the quit item";
    plat::ReleaseProcess(&rig.m_main);
    rig.m_bMain = false;
    EXPECT_EQ(0, code);
    // The icon has left the tray: no window of it, no grey where it was.
    EXPECT_TRUE(WaitFor([&] {
        Shot shot;
        return rig.XdoOut({"search", "--onlyvisible", "--class", "velmio"}).empty() && rig.Take(r, &shot) &&
               !Near(shot.At(r.w / 2, r.h / 2), 0x808080);
    }));
}

TEST(TrayGui, BoxInsideACommandLeavesTheLoopRunning) {
    Rig rig;
    START_RIG(rig);
    // Up once a status query reaches the web view as 127.
    ASSERT_TRUE(WaitFor([&] {
        return rig.SendToMain(104) == 1 && WaitFor([&] { return rig.Count(127) >= 1; }, 500);
    })) << rig.Dump();
    // Traffic figures one byte short: an error box.
    ASSERT_EQ(1, rig.SendToMain(147, std::string(31, '\x01')));
    std::string id;
    ASSERT_TRUE(WaitFor([&] {
        id = rig.XdoOut({"search", "--onlyvisible", "--name", "^error\\.$"});
        return !id.empty();
    })) << "no window named error.";
    id = id.substr(0, id.find('\n'));
    // The box waits for its answer, the loop does not.
    const int before = rig.Count(127);
    ASSERT_EQ(1, rig.SendToMain(104));
    ASSERT_TRUE(rig.WaitCount(127, before + 1));
    ASSERT_EQ(0, rig.Xdo({"windowfocus", "--sync", id, "key", "Return"}));
    EXPECT_TRUE(WaitFor([&] {
        return rig.XdoOut({"search", "--onlyvisible", "--name", "^error\\.$"}).empty();
    })) << "Return did not close the box";
    plat::SignalProcess(rig.m_main, SIGTERM);
    int code = -1;
    EXPECT_EQ(0, plat::WaitProcess(&rig.m_main, kWaitMs, &code));
    plat::ReleaseProcess(&rig.m_main);
    rig.m_bMain = false;
    EXPECT_EQ(0, code);
}

}  // namespace
