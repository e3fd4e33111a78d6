// Helpers of the window's tests and benchmark.
#include "app/tests/gui/gui_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kxLib/tests/kxTestDir.h"

namespace velmio_gui {

namespace {

using Clock = std::chrono::steady_clock;

// Starts and steers the child processes behind the window tests: an X server, a window manager on
// it, and a probe program that exchanges text lines over its stdin and stdout. Display forks the
// server itself because the server needs descriptor 3; the other children go through Spawn. A
// ViewProcess gets its folders from the constructor and optionally a page from UsePage, then
// Start, Send and WaitLine do the talking, and Stop or WaitExit reaps the child.
const std::string kBuildApp = std::string(VELMIO_BINARY_DIR) + "/app/";
const std::string kProbe = kBuildApp + "tests/webview_probe";

}  // namespace

// Looks in three fixed folders and not in PATH, which Spawn does search.
bool HaveProgram(const char* name) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
        if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
    return false;
}

// Returns the child's pid, or -1. The caller owns the descriptors stored in *pIn and *pOut and
// must close them; with a null pointer the child inherits that stream. A program that cannot be
// run still yields a pid, and shows only as exit status 127.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* pIn, int* pOut) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    // Close-on-exec keeps later children from inheriting these ends. A stray copy of the write end
    // would hide the end of input that Stop relies on.
    if (pIn && pipe2(in, O_CLOEXEC) != 0) return -1;
    if (pOut && pipe2(out, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        if (pIn) dup2(in[0], 0);
        if (pOut) dup2(out[1], 1);
        // putenv keeps the pointer, which is fine as env lives until the exec. It runs before
        // execvp so that a PATH given in env also decides where the program is found.
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    if (pIn) {
        close(in[0]);
        *pIn = in[1];
    }
    if (pOut) {
        // While the parent held this write end, reading the child's output would never reach its
        // end.
        close(out[1]);
        *pOut = out[0];
    }
    return pid;
}

Display::Display() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
        // -displayfd 3 gets the display number. -noreset: the server
        // otherwise resets each time its last client leaves, and on a loaded
        // machine a client that connects meanwhile is turned away (a second
        // view after the first ended: "no display"; openbox beside the xprop
        // that waits for it: "Failed to open the display").
        if (fds[1] == 3)
            fcntl(3, F_SETFD, 0);
        else
            dup2(fds[1], 3);
        // Descriptor 3 must survive the exec. dup2 onto itself would leave close-on-exec set, so
        // that case clears the flag instead.
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", "1280x800x24", "-nolisten",
               "tcp", (char*)nullptr);
        _exit(127);
    }
    // With this copy closed, a server that dies early ends the read at once instead of using up
    // the 30 s, which apply to each character.
    close(fds[1]);
    std::string num;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 30000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') num.push_back(c);
    close(fds[0]);
    // The name stays empty if no number arrived.
    if (!num.empty()) m_strName = ":" + num;
}

Display::~Display() {
    if (m_nWm > 0) {
        kill(m_nWm, SIGTERM);
        waitpid(m_nWm, nullptr, 0);
    }
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

void Display::StartWindowManager() {
    m_nWm = Spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + m_strName}, nullptr, nullptr);
    // Up once it has named its check window on the root (20 s at most). On a
    // loaded machine it may fail to reach the display and end: started again.
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
        // waitpid gives 0 while openbox runs and its pid once it has ended, which also reaps it
        // before the restart.
        if (m_nWm > 0 && waitpid(m_nWm, nullptr, WNOHANG) == m_nWm)
            m_nWm = Spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + m_strName}, nullptr, nullptr);
        int out = -1;
        const pid_t p =
            Spawn({"xprop", "-display", m_strName, "-root", "_NET_SUPPORTING_WM_CHECK"}, {}, nullptr, &out);
        std::string text;
        char buf[512];
        ssize_t n;
        while (out >= 0 && (n = read(out, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
        if (out >= 0) close(out);
        // Each round starts a new xprop, so each must be reaped; its output is read to the end
        // first, so it cannot block on a full pipe.
        if (p > 0) waitpid(p, nullptr, 0);
        if (text.find("window id") != std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// folder must end in a slash, since names are appended to it directly.
ViewProcess::ViewProcess(const std::string& folder) : m_strFolder(folder) {
    namespace fs = std::filesystem;
    fs::create_directories(folder + "home");
    fs::create_directories(folder + "run");
    fs::create_directories(folder + "bin");
    chmod((folder + "run").c_str(), 0700);
    // A stand-in for the user's browser: xdg-open writes what it got.
    WriteText(folder + "bin/xdg-open", "#!/bin/sh\necho \"$@\" >> \"" + folder + "opened\"\n");
    chmod((folder + "bin/xdg-open").c_str(), 0755);
}

void ViewProcess::UsePage(const ResPackFiles& files) {
    WriteText(m_strFolder + "page.res", SealResPack(BuildResPackPlain(files)));
    WriteText(m_strFolder + "home/config.ini",
              "[F]\nRESURCE_VERSION=99.99.99.99\nRESURCE=" + m_strFolder + "page.res\n");
}

bool ViewProcess::Start(const std::string& display, int mainPid, const std::string& tip) {
    std::vector<std::string> argv{kProbe, kBuildApp, std::to_string(mainPid)};
    if (!tip.empty()) argv.push_back(tip);
    const char* path = getenv("PATH");
    // The bin folder goes first in PATH so that the xdg-open script written above wins over an
    // installed one. A true result means only that the fork worked.
    m_nPid = Spawn(argv,
                   {"DISPLAY=" + display, "VELMIO_HOME=" + m_strFolder + "home/",
                    "XDG_RUNTIME_DIR=" + m_strFolder + "run", std::string("VELMIO_PAGE_HOST=") + kHost,
                    "DBUS_SESSION_BUS_ADDRESS=disabled:", "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
                    "PATH=" + m_strFolder + "bin:" + (path ? path : "/usr/bin:/bin")},
                   &m_nIn, &m_nOut);
    return m_nPid > 0;
}

void ViewProcess::Stop() {
    if (m_nIn >= 0) close(m_nIn);
    m_nIn = -1;
    if (m_nPid > 0) {
        // It ends when its stdin closes; make sure.
        for (int i = 0; i < 100 && waitpid(m_nPid, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(m_nPid, SIGKILL);
        waitpid(m_nPid, nullptr, 0);
        m_nPid = -1;
    }
    if (m_nOut >= 0) close(m_nOut);
    m_nOut = -1;
    // Leftover text must not answer a WaitLine after the next Start. m_vtSeen is kept.
    m_strBuffered.clear();
    m_vtSkipped.clear();
}

bool ViewProcess::Send(const std::string& line) {
    const std::string l = line + "\n";
    // A partial write counts as failure.
    return write(m_nIn, l.data(), l.size()) == ssize_t(l.size());
}

// Returns the first line starting with prefix, or "" on timeout or end of output. Other lines are
// set aside for later calls, so waits need not follow the order of output: after "b 1" and "a 2",
// waiting for "a" returns "a 2", and a later wait for "b" finds "b 1" at once.
std::string ViewProcess::WaitLine(const std::string& prefix, int ms) {
    for (auto it = m_vtSkipped.begin(); it != m_vtSkipped.end(); ++it) {
        if (it->rfind(prefix, 0) == 0) {
            std::string line = *it;
            m_vtSkipped.erase(it);
            return line;
        }
    }
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        size_t nl;
        // One read may bring several lines or half of one; the unfinished tail stays buffered for
        // the next read.
        while ((nl = m_strBuffered.find('\n')) != std::string::npos) {
            std::string line = m_strBuffered.substr(0, nl);
            m_strBuffered.erase(0, nl + 1);
            m_vtSeen.push_back(line);
            if (line.rfind(prefix, 0) == 0) return line;
            m_vtSkipped.push_back(line);
        }
        // Measured against a fixed end, so a stream of unrelated lines cannot prolong the wait.
        const int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0 || m_nOut < 0) return "";
        pollfd p{m_nOut, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return "";
        char buf[4096];
        const ssize_t n = read(m_nOut, buf, sizeof buf);
        if (n <= 0) return "";
        m_strBuffered.append(buf, size_t(n));
    }
}

bool ViewProcess::WaitExit(int ms, int* pStatus) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (waitpid(m_nPid, pStatus, WNOHANG) == m_nPid) {
            // Already reaped, so Stop must neither signal nor wait for this pid; it still closes
            // the pipes.
            m_nPid = -1;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace velmio_gui
