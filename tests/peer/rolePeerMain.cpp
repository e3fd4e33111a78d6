// velmio-role-peer: a stand-in web view or tunnel for the main process's
// tests. Started in place of either (its first argument says which), it
// opens that process's command window, appends its argv and each command it
// gets to $ROLE_PEER_LOG ("argv ..." then "cmd N DATA" lines), and sends the
// main process each line written to the FIFO $ROLE_PEER_FIFO ("N" or "N
// text"; "exit" ends it).
//
// As a tunnel it sends 146 at once, answers 139 and 140 with 143 and ends
// (unless $ROLE_PEER_IGNORE names that number); a 138 is logged and answered
// with 142 (the login went through). A tunnel
// logs to $ROLE_PEER_TUNNEL_LOG, else, given "--runtime-dir R" (pkexec keeps
// no variable of ours), to R + "tunnel-peer.log", else to $ROLE_PEER_LOG; it
// opens its window in R when given, and logs its whole environment
// ("environ" and the sorted entries). As a web view it ends
// $ROLE_PEER_EXIT_DELAY_MS after 133 (default 0).
// $ROLE_PEER_SEND names a command sent as soon as the window is up;
// $ROLE_PEER_EXIT_AFTER_SEND_MS ends the process that long after it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/HideWnd.h"
#include "plat/endpoint.h"
#include "plat/loop.h"
#include "plat/process.h"

extern char** environ;

namespace {

constexpr uint32_t kMsgExit = 4001;

std::string g_logPath;

void Log(const std::string& line) {
    if (g_logPath.empty()) return;
    int fd = open(g_logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string l = line + "\n";
    ssize_t r = write(fd, l.data(), l.size());
    (void)r;
    close(fd);
}

bool Ignored(int cmd) {
    const char* s = getenv("ROLE_PEER_IGNORE");
    return s && atoi(s) == cmd;
}

}  // namespace

int main(int argc, char** argv) {
    plat::InitProcess();
    const bool bTunnel = argc >= 2 && strcmp(argv[1], "/zoqpewnrtyvxmbcuagl5ub") == 0;
    std::string runtime;
    for (int i = 2; i + 1 < argc; ++i)
        if (strcmp(argv[i], "--runtime-dir") == 0) runtime = argv[i + 1];
    if (!runtime.empty() && runtime.back() != '/') runtime.push_back('/');
    const char* pszLog = getenv("ROLE_PEER_LOG");
    const char* pszTunnelLog = getenv("ROLE_PEER_TUNNEL_LOG");
    if (bTunnel && pszTunnelLog)
        g_logPath = pszTunnelLog;
    else if (bTunnel && !runtime.empty())
        g_logPath = runtime + "tunnel-peer.log";
    else if (pszLog)
        g_logPath = pszLog;
    std::string line = "argv";
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    Log(line + " pid " + std::to_string(getpid()));
    if (bTunnel) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        std::sort(env.begin(), env.end());
        line = "environ";
        for (const std::string& e : env) line += " " + e;
        Log(line);
        if (!runtime.empty()) plat::SetRuntimeFolderOverride(runtime);
    }
    const char* pszHome = getenv("VELMIO_HOME");
    Log(std::string("env VELMIO_HOME=") + (pszHome ? pszHome : "") + " uid " + std::to_string(getuid()) +
        " euid " + std::to_string(geteuid()));
    plat::Loop loop;
    if (loop.Open() != 0) return 3;
    CHideWnd* pWnd = CHideWnd::GetInstance();
    for (int32_t n = kCmdFirst; n <= kCmdLast; ++n) {
        HideWndSetCmd(n, [&, bTunnel](int32_t nCmd, CKxMemBuffer* p) {
            std::string data =
                p ? std::string(reinterpret_cast<const char*>(p->GetCurPtr()), p->GetRemaining()) : "";
            if (!data.empty() && data.back() == '\0') data.pop_back();
            Log("cmd " + std::to_string(nCmd) + " " + data);
            if (Ignored(nCmd)) return;
            if (bTunnel && nCmd == 138) pWnd->SendToMain(142, nullptr, 0);
            if (bTunnel && (nCmd == 139 || nCmd == 140)) {
                pWnd->SendToMain(143, nullptr, 0);
                loop.Quit();
            }
            if (!bTunnel && nCmd == 133) {
                const char* d = getenv("ROLE_PEER_EXIT_DELAY_MS");
                const int ms = d ? atoi(d) : 0;
                std::thread([&loop, ms] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                    loop.Post(kMsgExit, 0);
                }).detach();
            }
        });
    }
    if (!pWnd->Create(bTunnel ? kChannelTunnel : kChannelWeb, &loop)) return 3;
    if (bTunnel) pWnd->SendToMain(146, nullptr, 0);
    // $ROLE_PEER_SEND: one number sent at once ("99": the page closes).
    if (const char* send = getenv("ROLE_PEER_SEND")) {
        pWnd->SendToMain(atoi(send), nullptr, 0);
        Log(std::string("sent ") + send);
        if (const char* d = getenv("ROLE_PEER_EXIT_AFTER_SEND_MS")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(atoi(d)));
            Log("exit");
            _exit(0);
        }
    }
    if (const char* fifo = getenv("ROLE_PEER_FIFO")) {
        std::thread([fifo, pWnd, &loop] {
            FILE* f = fopen(fifo, "r");  // a writer opens it for every line batch
            char buf[4096];
            while (f) {
                if (!fgets(buf, sizeof buf, f)) {
                    fclose(f);
                    f = fopen(fifo, "r");
                    continue;
                }
                std::string l = buf;
                while (!l.empty() && l.back() == '\n') l.pop_back();
                if (l == "exit") {
                    loop.Post(kMsgExit, 0);
                    break;
                }
                const size_t sp = l.find(' ');
                const int cmd = atoi(l.c_str());
                const std::string text = sp == std::string::npos ? "" : l.substr(sp + 1);
                pWnd->SendToMain(cmd, text.empty() ? nullptr : text.c_str(),
                                 text.empty() ? 0 : static_cast<int32_t>(text.size() + 1));
                Log("sent " + l);
            }
        }).detach();
    }
    loop.Run([&](uint32_t nMsg, uintptr_t) {
        if (nMsg == kMsgRunCmdQueue) HideWndRunCmds();
        if (nMsg == kMsgExit) loop.Quit();
    });
    pWnd->Destroy();
    Log("exit");
    _exit(0);
}
