// The page's window for real: each test starts its own display server
// (Xvfb -displayfd; openbox where a window manager is needed) and a web-view
// process (webview_probe: CWkeWebView with a test JsCall handler) with its
// own product and runtime folders, and drives it through its stdin.
//
// Skipped only when Xvfb is not installed.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/gui/gui_util.h"
#include "kxLib/tests/kxTestDir.h"
#include "tests/tools/respack_build.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using velmio_gui::Display;
using velmio_gui::HaveProgram;
using velmio_gui::Spawn;
using velmio_gui::ViewProcess;
// Runs a real web view for each test and checks what the user, the page and the main process would
// notice of it. A test sends a command line to the probe and waits for the line that answers it;
// the page's own scripts talk back through JsCall, which the probe prints as "report" lines. The
// fixture owns the display, the view and a sleeping process that plays the main process. Where a
// test brings its own page, UsePage comes before StartView. Window changes arrive late, so they
// are polled until they hold or a deadline passes.
const std::string kHost = velmio_gui::kHost;

// A loopback web server: every request's path is recorded, every answer is
// the same page.
class WebPeer {
public:
    explicit WebPeer(std::string page) : m_strPage(std::move(page)) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, so the kernel picks a free one and servers of
        // parallel runs do not collide. getsockname then reads back the port that was chosen.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_nPort = ntohs(a.sin_port);
        listen(m_fd, 16);
        // Started last: Run uses m_fd, which must be listening by now. The page text and the port
        // are not written again after this, so they are read without the lock.
        m_thread = std::thread([this] { Run(); });
    }
    ~WebPeer() {
        // The flag is set before the shutdown, because the shutdown makes the blocked accept4 fail
        // and Run then looks at the flag. The socket is closed only after the join, so the thread
        // never calls accept4 on a descriptor number that has been given to something else.
        m_bStop = true;
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        close(m_fd);
    }
    int Port() const { return m_nPort; }
    std::vector<std::string> Paths() {
        // Returns a copy taken under the lock, since Run may append while a test is polling.
        std::lock_guard<std::mutex> g(m_lock);
        return m_vtPaths;
    }

private:
    void Run() {
        while (!m_bStop) {
            const int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept goes back to the loop condition, which is how the thread leaves once
            // the destructor has shut the socket down.
            if (c < 0) continue;
            std::string req;
            char buf[4096];
            pollfd p{c, POLLIN, 0};
            // The request may come in pieces, so reading goes on until the blank line that ends
            // the headers. A client that stays silent for 2 s is given up; connections are served
            // one at a time, and it would otherwise hold up the next one and the join in the
            // destructor.
            while (req.find("\r\n\r\n") == std::string::npos && poll(&p, 1, 2000) > 0) {
                const ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, size_t(n));
            }
            // The path lies between the first two spaces. For "GET /told?undefined HTTP/1.1" sp is
            // 3 and sp2 is 19, so 15 characters from index 4 are kept: "/told?undefined". The
            // query stays part of the path, and the tests rely on that.
            const size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
            if (sp != std::string::npos && sp2 != std::string::npos) {
                std::lock_guard<std::mutex> g(m_lock);
                m_vtPaths.push_back(req.substr(sp + 1, sp2 - sp - 1));
            }
            const std::string resp =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                "Content-Length: " +
                std::to_string(m_strPage.size()) + "\r\n\r\n" + m_strPage;
            [[maybe_unused]] ssize_t w = write(c, resp.data(), resp.size());
            close(c);
        }
    }
    std::string m_strPage;
    int m_fd = -1;
    int m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<std::string> m_vtPaths;
};

// One "state" answer of the probe. The defaults describe a hidden window at 0,0 with no size,
// which is also what is left when an answer can't be read.
struct WindowInfo {
    bool bVisible = false, bIconified = false, bActive = false, bAbove = false;
    int x = 0, y = 0, w = 0, h = 0;
};

class WebViewGui : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves the pointers null and m_nMain at -1; googletest still calls TearDown,
        // which has to cope with both.
        if (!HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
        m_pDisplay = std::make_unique<Display>();
        ASSERT_FALSE(m_pDisplay->Name().empty()) << "Xvfb did not start";
        m_pView = std::make_unique<ViewProcess>(m_dir.path());
        // The probe gets this pid as its main process, so killing the sleeper is how a test ends
        // "the main process".
        m_nMain = Spawn({"sleep", "1000"}, {}, nullptr, nullptr);
    }

    void TearDown() override {
        m_pView.reset();
        // The guard matters: kill with pid -1 would signal every process this user may signal. A
        // test that has ended the main process itself sets m_nMain back to -1.
        if (m_nMain > 0) {
            kill(m_nMain, SIGKILL);
            waitpid(m_nMain, nullptr, 0);
        }
    }

    void UsePage(const ResPackFiles& files) { m_pView->UsePage(files); }
    void StartView(const std::string& tip = "") {
        // A failed ASSERT leaves only this helper, not the test that called it, so the tests go on
        // to check for a line from the view. After StopView this may be called again; the new
        // process works on the same folders.
        ASSERT_TRUE(m_pView->Start(m_pDisplay->Name(), m_nMain, tip));
        m_nView = m_pView->Pid();
    }
    void StopView() { m_pView->Stop(); }
    void Send(const std::string& line) { ASSERT_TRUE(m_pView->Send(line)); }
    // The tests take an empty result to mean that no line with this prefix came within ms
    // milliseconds.
    std::string WaitLine(const std::string& prefix, int ms = 20000) { return m_pView->WaitLine(prefix, ms); }
    bool WaitExit(int ms, int* pStatus) { return m_pView->WaitExit(ms, pStatus); }

    WindowInfo State() {
        Send("state");
        const std::string line = WaitLine("state ");
        WindowInfo s;
        int v = 0, i = 0, a = 0, k = 0;
        // The order of the fields is that of the probe's output: "state 1 0 1 0 440 250 400 300"
        // is a visible, focused window of 400 x 300 at 440,250. The flags go through ints because
        // %d can't write to a bool. EXPECT is used since ASSERT can't return from a function with
        // a result.
        EXPECT_EQ(std::sscanf(line.c_str(), "state %d %d %d %d %d %d %d %d", &v, &i, &a, &k, &s.x, &s.y, &s.w,
                              &s.h),
                  8)
            << line;
        s.bVisible = v;
        s.bIconified = i;
        s.bActive = a;
        s.bAbove = k;
        return s;
    }

    // Polls the window until pred holds (or 20 s pass); the last state.
    template <typename Pred>
    WindowInfo WaitState(Pred pred) {
        // The returned state need not satisfy pred, so callers check it again. The deadline is
        // looked at only between polls, and State itself may wait up to 20 s for its answer, so
        // the whole wait can last longer than 20 s.
        WindowInfo s;
        const auto end = Clock::now() + std::chrono::seconds(20);
        do {
            s = State();
            if (pred(s)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (Clock::now() < end);
        return s;
    }

    // The window manager's state of the page's window (its WM_STATE):
    // "Normal", "Iconic", "Withdrawn", or "" while it has none.
    std::string WmState() {
        int out = -1;
        const pid_t p = Spawn({"xprop", "-display", m_pDisplay->Name(), "-name", "Velmio", "WM_STATE"}, {},
                              nullptr, &out);
        std::string text;
        char buf[1024];
        ssize_t n;
        while (out >= 0 && (n = read(out, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
        // The output has been read to its end before the process is waited for; waiting first
        // could hang if xprop filled the pipe.
        if (out >= 0) close(out);
        if (p > 0) waitpid(p, nullptr, 0);
        const size_t at = text.find("window state: ");
        // 14 is the length of "window state: ". For "window state: Iconic" this gives "Iconic".
        // Without a closing newline, find returns npos and the length becomes huge, so substr
        // takes the rest of the text.
        return at == std::string::npos ? "" : text.substr(at + 14, text.find('\n', at) - at - 14);
    }
    // A window shown again before the window manager has finished taking
    // the hidden one away can be left mapped outside its care (no frame,
    // never focused): after a hide, the window manager is awaited too.
    bool WaitWithdrawn() {
        const auto end = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            const std::string state = WmState();
            // A window manager may mark a withdrawn window or remove the property altogether, so a
            // missing state counts as well. "Iconic" does not: a minimised window is still
            // managed.
            if (state.empty() || state == "Withdrawn") return true;
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Members are destroyed in reverse order, so the folder outlives the display and the view that
    // were using it.
    KxTestDir m_dir;
    std::unique_ptr<Display> m_pDisplay;
    std::unique_ptr<ViewProcess> m_pView;
    // -1 while there is no main process or it has already been reaped. A stale pid here could
    // belong to another process by the time TearDown kills it.
    pid_t m_nMain = -1;
    pid_t m_nView = -1;
};

// A page of a fixed 400 x 300 that reports "ready" and then runs body.
std::string Page(const std::string& body, const std::string& head = "") {
    // The "ready" script stands ahead of body, so its line is printed before anything that body's
    // scripts report. It runs on each load, which lets a test recognise a reload by a further
    // "report ready".
    return "<!doctype html><html><head><meta charset='utf-8'>" + head +
           "<style>html,body{margin:0}body{width:400px;height:300px;overflow:hidden}</style></head><body>" +
           "<script>JsCall('report','ready');</script>" + body + "</body></html>";
}

std::string ReadFileBytes(const std::string& path) {
    // A file that can't be opened gives an empty string; the screenshot test catches that by
    // comparing the size.
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST_F(WebViewGui, MapsCentredAtContentSizeAndDrawsThePack) {
    // The pack beside the executable: tests/page.
    StartView();
    ASSERT_FALSE(WaitLine("send 107").empty());
    const WindowInfo s = WaitState([](const WindowInfo& w) { return w.bVisible; });
    ASSERT_TRUE(s.bVisible);
    EXPECT_EQ(s.w, 400);
    EXPECT_EQ(s.h, 300);
    // The screen is 1280 x 800 and no window manager runs here, so there is no frame to shift the
    // content: the expected corner is 440,250.
    EXPECT_EQ(s.x, (1280 - 400) / 2);
    EXPECT_EQ(s.y, (800 - 300) / 2);

    // The colour block, the SVG and the PNG on screen, and the page's script
    // ran. The page may draw late on a loaded machine: the screen is taken
    // again until all three show, for 15 s at most.
    const std::string shot = m_dir / "shot.png";
    const std::string raw = m_dir / "shot.rgb";
    const std::vector<int> block{0xe0, 0x19, 0x7d}, svg{0x10, 0xb0, 0x40}, png{0x20, 0x60, 0xe0};
    std::vector<int> atBlock, atSvg, atPng;
    const auto end = Clock::now() + std::chrono::seconds(15);
    do {
        const pid_t imp =
            Spawn({"import", "-display", m_pDisplay->Name(), "-window", "root", shot}, {}, nullptr, nullptr);
        int st = 0;
        waitpid(imp, &st, 0);
        ASSERT_EQ(st, 0) << "import failed";
        // The raw form has no header, just three bytes a pixel, row by row, which is what the size
        // check and the offsets below count on: 1280 * 800 * 3 = 3072000 bytes.
        const pid_t conv = Spawn({"convert", shot, "rgb:" + raw}, {}, nullptr, nullptr);
        waitpid(conv, &st, 0);
        ASSERT_EQ(st, 0);
        const std::string px = ReadFileBytes(raw);
        ASSERT_EQ(px.size(), size_t(1280 * 800 * 3));
        auto at = [&](int x, int y) {
            // The coordinates are relative to the window. With the window at 440,250, at(100, 60)
            // is screen pixel 540,310 and its offset is (310 * 1280 + 540) * 3 = 1192020. The
            // casts keep 0xe0 from turning negative where char is signed.
            const size_t o = (size_t(s.y + y) * 1280 + size_t(s.x + x)) * 3;
            return std::vector<int>{(unsigned char)px[o], (unsigned char)px[o + 1], (unsigned char)px[o + 2]};
        };
        atBlock = at(100, 60);
        atSvg = at(224, 60);
        atPng = at(294, 60);
        if (atBlock == block && atSvg == svg && atPng == png) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (Clock::now() < end);
    // Copied before the colours are checked, so the picture is kept for a failing run too.
    if (const char* keep = getenv("VELMIO_KEEP_SCREENSHOT"))
        fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
    EXPECT_EQ(atBlock, block) << "colour block";
    EXPECT_EQ(atSvg, svg) << "SVG";
    EXPECT_EQ(atPng, png) << "PNG";
    Send("js JsCall('report', document.getElementById('state').textContent)");
    EXPECT_EQ(WaitLine("report "), "report origin https://" + kHost + ", JsCall function");
}

TEST_F(WebViewGui, LocalStorageAndACookieSurviveARestart) {
    // The page reports what it finds before it stores anything, so the first run shows an empty
    // profile and the second what the first left behind. The cookie needs max-age to outlive the
    // process; a session cookie would be gone after the restart.
    UsePage({{"index.html", Page("<script>"
                                 "JsCall('report','storage '+localStorage.getItem('n')+' '+document.cookie);"
                                 "localStorage.setItem('n','kept');"
                                 "document.cookie='k=v; max-age=3600; path=/; secure';"
                                 "JsCall('report','stored');"
                                 "</script>")}});
    StartView();
    // getItem gives null for an unknown key and document.cookie is empty, hence the space at the
    // end.
    EXPECT_EQ(WaitLine("report storage"), "report storage null ");
    ASSERT_FALSE(WaitLine("report stored").empty());
    StopView();
    StartView();
    EXPECT_EQ(WaitLine("report storage"), "report storage kept k=v");
    EXPECT_TRUE(fs::exists(m_dir / "home/ck2"));
    EXPECT_TRUE(fs::is_directory(m_dir / "home/ls"));
}

TEST_F(WebViewGui, CommandsHideShowReloadAndMinimise) {
    // Started before the view, so that the window is managed from its first appearance. Focus and
    // minimising need a window manager.
    m_pDisplay->StartWindowManager();
    UsePage({{"index.html", Page("")}});
    StartView();
    ASSERT_FALSE(WaitLine("report ready").empty());
    WindowInfo s = WaitState([](const WindowInfo& w) { return w.bVisible; });
    ASSERT_TRUE(s.bVisible);
    // 121 acts as a toggle: it hides a visible window and 103 is reported, shows a hidden one with
    // the focus and 102 is reported, and restores a minimised one, as the end of this test checks.
    Send("121");
    s = WaitState([](const WindowInfo& w) { return !w.bVisible; });
    EXPECT_FALSE(s.bVisible);
    EXPECT_FALSE(WaitLine("send 103").empty());
    ASSERT_TRUE(WaitWithdrawn()) << WmState();
    Send("121");
    s = WaitState([](const WindowInfo& w) { return w.bVisible && w.bActive; });
    EXPECT_TRUE(s.bVisible);
    EXPECT_TRUE(s.bActive);
    EXPECT_FALSE(WaitLine("send 102").empty());

    // Hidden by the page, then 122: the page loads again and the window
    // shows once more, sized and centred. The window manager places it a
    // moment after it is shown (meanwhile its frame is at 0,0).
    Send("hide");
    s = WaitState([](const WindowInfo& w) { return !w.bVisible; });
    ASSERT_FALSE(s.bVisible);
    ASSERT_TRUE(WaitWithdrawn()) << WmState();
    Send("122");
    ASSERT_FALSE(WaitLine("report ready").empty());
    s = WaitState([](const WindowInfo& w) {
        return w.bVisible && w.w == 400 && w.h == 300 && w.x == 440 && w.y == 250;
    });
    EXPECT_TRUE(s.bVisible);
    EXPECT_EQ(s.w, 400);
    EXPECT_EQ(s.h, 300);
    EXPECT_EQ(s.x, 440);
    EXPECT_EQ(s.y, 250);

    Send("mini");
    s = WaitState([](const WindowInfo& w) { return w.bIconified; });
    EXPECT_TRUE(s.bIconified);
    Send("121");  // minimised: restored and focused
    s = WaitState([](const WindowInfo& w) { return !w.bIconified && w.bActive; });
    EXPECT_FALSE(s.bIconified);
    EXPECT_TRUE(s.bActive);
}

TEST_F(WebViewGui, FramesOfOtherSitesAndAMainFrameSentElsewhereGetNoJsCall) {
    // The page tells what it can see through the path of an image request, because without JsCall
    // it has no other way to report. The peer ends with the test body, before TearDown.
    WebPeer peer("<!doctype html><script>new Image().src='/told?'+typeof window.JsCall;</script>");
    UsePage(
        {{"index.html",
          Page("<iframe src=\"data:text/html,<script>parent.postMessage('frame '+typeof "
               "JsCall,'*')</script>\">"
               "</iframe><script>window.addEventListener('message',function(e){JsCall('report',e.data);});"
               "</script>")}});
    StartView();
    ASSERT_FALSE(WaitLine("report ready").empty());
    EXPECT_EQ(WaitLine("report frame"), "report frame undefined");
    Send("js location.href='http://127.0.0.1:" + std::to_string(peer.Port()) + "/peer'");
    std::vector<std::string> paths;
    // Up to 200 tries of 100 ms, 20 s in all. Either answer ends the wait, so a wrong one fails at
    // once and not after the full time.
    for (int i = 0; i < 200; ++i) {
        paths = peer.Paths();
        if (std::find(paths.begin(), paths.end(), "/told?undefined") != paths.end() ||
            std::find(paths.begin(), paths.end(), "/told?function") != paths.end())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/told?undefined"), paths.end());
    EXPECT_EQ(std::find(paths.begin(), paths.end(), "/told?function"), paths.end());
}

TEST_F(WebViewGui, WindowOpenOfAnHttpAddressReachesTheBrowserAndFileNothing) {
    UsePage({{"index.html", Page("")}});
    StartView();
    ASSERT_FALSE(WaitLine("report ready").empty());
    // The file address goes first: once the http one has been recorded, the earlier request has
    // had its turn too.
    Send("js window.open('file:///etc/hostname')");
    Send("js window.open('http://127.0.0.1:8081/opened')");
    std::string opened;
    for (int i = 0; i < 200 && opened.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        opened = ReadText(m_dir / "opened");
        // ReadText gives "<missing>" while the file does not exist; clearing it keeps the loop
        // waiting.
        if (opened == "<missing>") opened.clear();
    }
    // Leaves time for a late second entry. The comparison below is with the whole file, so one
    // further line would fail it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ReadText(m_dir / "opened"), "http://127.0.0.1:8081/opened\n");
    EXPECT_EQ(State().w, 400);  // and no second window took the page's place
}

TEST_F(WebViewGui, BridgeRoundTrips) {
    // All results are joined into one report, so an exception in one of the calls would mean that
    // no "bridge" line comes at all.
    UsePage({{"index.html",
              Page("<script>var r=[];"
                   "r.push(JsCall());"
                   "r.push(JsCall('echo'));"
                   "r.push(JsCall('echo',undefined,null,1.9,-2.5,'txt',true,{a:1},[1,2],2147483648));"
                   "r.push(JsCall('echo',1,2,3,4,5,6,7,8,9,10,11).slice(0,8));"
                   "r.push(String(JsCall('big',10485760).length));"
                   "r.push(JsCall('echo','x'.repeat(10485760)));"
                   "r.push(typeof JsCall('int',-7)+' '+JsCall('int',-7));"
                   "r.push(typeof JsCall('undef'));"
                   "r.push(JsCall('badutf8'));"
                   "r.push(typeof jsToNative(1,2)+typeof eMsg()+typeof eShellExec(1,2,3));"
                   "JsCall('report','bridge '+r.join(' ; '));</script>")}});
    StartView();
    const std::string line = WaitLine("report bridge");
    // Each echoed argument reads kind, int, length, text. 1.9 gives int 1 and -2.5 gives -2, cut
    // towards zero; 2147483648 wraps to -2147483648 while its text stays exact. Twelve arguments
    // arrive as ten. The 10 MiB text shows only its length, as the probe prints texts under 64
    // bytes. The invalid byte comes back as U+FFFD, ef bf bd in UTF-8. The literal is split after
    // \xbd because the "b" would otherwise be read as part of the hex escape.
    EXPECT_EQ(line,
              "report bridge argc=0 ; argc=1|1,0,4,echo ; "
              "argc=10|1,0,4,echo|0,0,9,undefined|0,0,4,null|1,1,3,1.9|1,-2,4,-2.5|1,0,3,txt|1,1,4,true|"
              "1,0,15,[object Object]|1,0,3,1,2|1,-2147483648,10,2147483648 ; "
              "argc=10| ; 10485760 ; argc=2|1,0,4,echo|1,0,10485760 ; number -7 ; undefined ; "
              "a\xef\xbf\xbd"
              "b ; undefinedundefinedundefined");
}

// The web process of the view: the probe's child of that name.
pid_t WebProcessOf(pid_t parent) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename();
        // Entries of /proc whose names are not all digits are not processes; std::stoi below
        // relies on this.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string status = ReadText("/proc/" + pid + "/status");
        // The kernel keeps 15 characters of a process name, so "WebKitWebProcess" appears without
        // its last letter. The newline after the parent pid keeps 12 from matching 123.
        if (status.find("Name:\tWebKitWebProces") != std::string::npos &&
            status.find("PPid:\t" + std::to_string(parent) + "\n") != std::string::npos)
            return std::stoi(pid);
    }
    return -1;
}

TEST_F(WebViewGui, AKilledWebProcessReloadsOnceASecondEndsTheView) {
    UsePage({{"index.html", Page("")}});
    StartView();
    ASSERT_FALSE(WaitLine("report ready").empty());
    pid_t web = WebProcessOf(m_nView);
    ASSERT_GT(web, 0);
    kill(web, SIGKILL);
    ASSERT_FALSE(WaitLine("report ready").empty()) << "not reloaded";
    // The page works as before.
    Send("js JsCall('report', 'again '+typeof JsCall)");
    EXPECT_EQ(WaitLine("report again"), "report again function");
    // Looked up again, since the reload runs in a new process with another pid.
    web = WebProcessOf(m_nView);
    ASSERT_GT(web, 0);
    kill(web, SIGKILL);  // the second within 10 s
    EXPECT_FALSE(WaitLine("exit").empty());
    int st = 0;
    EXPECT_TRUE(WaitExit(10000, &st));
}

TEST_F(WebViewGui, TheViewEndsWithTheMainProcess) {
    UsePage({{"index.html", Page("")}});
    StartView();
    ASSERT_FALSE(WaitLine("send 107").empty());
    ASSERT_FALSE(WaitLine("report ready").empty());
    const auto t0 = Clock::now();
    kill(m_nMain, SIGKILL);
    // Reaps the child; until then the dead process would remain as a zombie that still holds its
    // pid.
    waitpid(m_nMain, nullptr, 0);
    m_nMain = -1;
    EXPECT_FALSE(WaitLine("send 99").empty());
    int st = 0;
    ASSERT_TRUE(WaitExit(10000, &st));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    // Tighter than the 10 s given to WaitExit: a slow end fails here with its measured time, a
    // missing one fails above.
    EXPECT_LT(ms, 5000);  // about 50 ms when the machine is idle
    std::printf("the view ended %lld ms after the main process\n", static_cast<long long>(ms));
    // The view has to leave through its own message loop and return 0; being killed by a signal
    // would not count.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(WebViewGui, ATipViewStaysAboveWithoutFocusAndEndsWithTheMain) {
    m_pDisplay->StartWindowManager();
    UsePage({{"index.html", Page("<script>JsCall('report','at '+location.href);</script>")}});
    StartView("aWQ9NyB4");  // "id=7 x"
    // The decoded parameter becomes the fragment of the page's address, with its space escaped as
    // %20.
    EXPECT_EQ(WaitLine("report at"), "report at https://" + kHost + "/?#/id=7%20x");
    const WindowInfo s = WaitState([](const WindowInfo& w) { return w.bVisible && w.bAbove; });
    EXPECT_TRUE(s.bVisible);
    EXPECT_TRUE(s.bAbove);
    EXPECT_FALSE(s.bActive);
    kill(m_nMain, SIGKILL);
    waitpid(m_nMain, nullptr, 0);
    m_nMain = -1;
    int st = 0;
    EXPECT_TRUE(WaitExit(10000, &st));
    // A tip view tells the main process nothing.
    for (const auto& l : m_pView->Seen()) EXPECT_EQ(l.rfind("send ", 0), std::string::npos) << l;
}

TEST_F(WebViewGui, NavigationsToTheSiteLoadThePageFromThePackAgain) {
    // other.html is in the pack so that loading it would be noticed: its script would print
    // "report other".
    UsePage({{"index.html", Page("")}, {"other.html", Page("<script>JsCall('report','other');</script>")}});
    StartView();
    ASSERT_FALSE(WaitLine("report ready").empty());
    const std::string origin = "https://" + kHost;
    for (const std::string& how :
         {std::string("location.reload()"), "location.href='" + origin + "/other.html'"}) {
        Send("js " + how);
        ASSERT_FALSE(WaitLine("report ready").empty()) << how;
        Send("js JsCall('report','at '+location.href)");
        // Both the reload and the link to other.html end at the start address with index.html, so
        // a navigation within the site restarts the page and does not pick another file.
        EXPECT_EQ(WaitLine("report at"), "report at " + origin + "/?#/") << how;
    }
    for (const auto& l : m_pView->Seen()) EXPECT_NE(l, "report other");
}

TEST_F(WebViewGui, EndingTheLoopAnswersAnOpenBoxNo) {
    // The timer lets the page's script finish before the box opens. JsCall('ask') does not return
    // until the box is answered, and a box opened inline would hold up the page's own parsing.
    UsePage({{"index.html", Page("<script>setTimeout(function(){JsCall('ask','Leave?');},0);</script>")}});
    StartView();
    ASSERT_FALSE(WaitLine("report ready").empty());
    ASSERT_FALSE(WaitLine("asking").empty());
    // Read inside the box's own loop, while the page's call is still waiting. Closing has to
    // answer the box first: "asked 0" is printed once AskYesNo has returned, and "exit" only after
    // the main loop has ended.
    Send("close");
    EXPECT_EQ(WaitLine("asked"), "asked 0");
    EXPECT_FALSE(WaitLine("exit").empty());
    int st = 0;
    EXPECT_TRUE(WaitExit(10000, &st));
}

}  // namespace
