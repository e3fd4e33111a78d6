// page-demo: the page's API on the display in $DISPLAY. A stand-in main
// process starts the real web view with the API page, which calls every
// JsCall name and reports; the stand-in answers a request, raises a few
// events, saves a screenshot once the page has drawn, closes the page and
// prints every command the page sent.
// usage: page-demo SCREENSHOT.png
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/demo/pageRig.h"

namespace {

using Clock = std::chrono::steady_clock;

int Fail(const char* what) {
    std::fprintf(stderr, "page-demo: %s\n", what);
    return 1;
}

int RunWait(const std::vector<std::string>& argv, std::string* pOut = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    std::vector<char*> a;
    std::vector<std::string> copy = argv;
    for (std::string& s : copy) a.push_back(s.data());
    a.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execvp(a[0], a.data());
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    close(fds[0]);
    int st = -1;
    waitpid(pid, &st, 0);
    if (pOut) *pOut = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Where the window titled Velmio is; false when it is not up.
bool WindowAt(int* x, int* y) {
    std::string text;
    if (RunWait({"xwininfo", "-name", "Velmio"}, &text) != 0) return false;
    const size_t ax = text.find("Absolute upper-left X:"), ay = text.find("Absolute upper-left Y:");
    if (ax == std::string::npos || ay == std::string::npos) return false;
    *x = std::atoi(text.c_str() + ax + 22);
    *y = std::atoi(text.c_str() + ay + 22);
    return true;
}

// Takes the screen into shot until the page's bar (#1d6fb8) shows in it.
bool Screenshot(const std::string& shot) {
    const std::string raw = shot + ".rgb";
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
        int x = 0, y = 0;
        if (WindowAt(&x, &y) && RunWait({"import", "-window", "root", shot}) == 0 &&
            RunWait({"convert", shot, "rgb:" + raw}) == 0) {
            std::ifstream f(raw, std::ios::binary);
            const std::string px((std::istreambuf_iterator<char>(f)), {});
            const size_t at = (size_t(y + 5) * 1280 + size_t(x + 5)) * 3;
            std::remove(raw.c_str());
            if (px.size() >= at + 3 && (unsigned char)px[at] == 0x1d && (unsigned char)px[at + 1] == 0x6f &&
                (unsigned char)px[at + 2] == 0xb8)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Fail("usage: page-demo SCREENSHOT.png");
    const char* display = getenv("DISPLAY");
    if (!display || !*display) return Fail("no display (run it under xvfb-run)");
    char tmpl[] = "/tmp/velmio-page-demo-XXXXXX";
    if (!mkdtemp(tmpl)) return Fail("no temporary folder");
    const std::string folder = std::string(tmpl) + "/";
    CPageRig rig;
    if (!rig.Setup(folder, VELMIO_SOURCE_DIR))
        return Fail("the stand-in main or the page pack could not be made");
    if (rig.StartView(VELMIO_EXE, display) <= 0) return Fail("the web view did not start");
    PageRequest report;
    if (!rig.WaitRequest("test_report", 30000, &report)) return Fail("the page never reported its calls");
    if (!rig.WaitRequest("page_ready", 20000, nullptr)) return Fail("the page never got ready");
    std::printf("page-demo: the page's calls answered %s\n", report.pairs["report"].c_str());

    // An answer to the page's request and a few events, each to its callback.
    const std::string kNul(1, '\0');
    const std::pair<int, std::string> kEvents[] = {
        {119, PageStr("page_api") + PageStr("json") + PageStr("{\"nodes\":[{\"id\":1,\"name\":\"demo\"}]}")},
        {127, "connect:" + kNul},
        {128, PageU32(0x87654321u) + PageU32(1) + PageU32(42) + PageU32(0)},
        {131, "{\"down\":\"12 KB/s\",\"up\":\"3 KB/s\"}" + kNul},
    };
    for (const auto& [n, payload] : kEvents) {
        if (rig.SendToWeb(n, payload) != 1) return Fail("the web view did not take a command");
        PageRequest cb;
        if (!rig.WaitRequest("cb_report", 20000, &cb)) return Fail("a callback never ran");
        std::printf("page-demo: %d ran window.%s(%s)\n", n, cb.pairs["name"].c_str(),
                    cb.pairs["arg"].c_str());
    }
    if (!Screenshot(argv[1])) return Fail("the page never showed on the screen");
    std::printf("page-demo: screenshot in %s\n", argv[1]);

    if (rig.SendToWeb(119, PageStr("control") + PageStr("json") + PageStr("{\"call\":[\"CloseWindow\"]}")) !=
        1)
        return Fail("the web view did not take the close");
    int st = -1;
    if (!rig.Main().WaitCmd(99, 10000) || !rig.WaitViewExit(10000, &st) || !WIFEXITED(st) ||
        WEXITSTATUS(st) != 0)
        return Fail("the web view did not end with 99 and exit 0");
    std::printf("page-demo: commands the page sent to the main process:\n");
    for (const StandInCmd& c : rig.Main().Cmds()) {
        PageRequest r;
        if (c.nCmd == 100 && ParsePageRequest(c.strData, &r)) {
            std::string line = "  100 request " + r.strApi;
            for (const auto& [k, v] : r.pairs)
                line += " " + k + "=" + (v.size() > 60 ? v.substr(0, 60) + "..." : v);
            std::printf("%s\n", line.c_str());
        }
    }
    for (const std::string& line : rig.CommandLines())
        if (line.rfind("100 ", 0) != 0) std::printf("  %s\n", line.c_str());
    rig.Stop();
    std::filesystem::remove_all(folder);
    std::printf("page-demo: done\n");
    return 0;
}
