// The main process (see MainRole.h).
#include "app/MainRole.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/DownCmds.h"
#include "app/HideWnd.h"
#include "app/NodeCmds.h"
#include "app/NodeListCmds.h"
#include "app/RunStage.h"
#include "app/SettingsCmds.h"
#include "app/TaskIcon.h"
#include "app/TrayWindow.h"
#include "app/Update.h"
#include "app/VpnControl.h"
#include "kxLib/kxIocp.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxSystem.h"
#include "kxLib/kxText.h"
#include "plat/endpoint.h"
#include "plat/gui.h"
#include "plat/msgbox.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "service/ClientInfo.h"
#include "service/NodeConnectionS.h"
#include "tunnel/QelTun.h"
#include "tunnel/SetDns.h"
#include "tunnel/VpnMain.h"

namespace {

// The loop posts this for SIGTERM and SIGINT, with the signal's number as its parameter.
constexpr uint32_t kMsgMainSignal = 3102;
constexpr int kMainWorkers = 2;
constexpr int kMainTimerMs = 1000;

std::string Narrow(const CKxStringW& w) {
    return std::string(KxWideToUtf8(w.c_str()).c_str());
}

// Reads a /proc file of NUL-separated items (environ, cmdline).
bool ReadNulList(const std::string& path, std::vector<std::string>* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string all;
    char buf[4096];
    ssize_t n;
    // The size is tested after the read, so once 1 MiB is held the chunk just read is dropped and
    // the list ends there. A read error ends the loop just as the end of the file does, and what
    // came before it is still split and returned.
    while ((n = read(fd, buf, sizeof buf)) > 0 && all.size() < (1u << 20))
        all.append(buf, static_cast<size_t>(n));
    close(fd);
    out->clear();
    size_t start = 0;
    // Each NUL closes an item, empty ones included: the bytes "a\0\0b" give "a" and "" here, and
    // the "b" without a closing NUL is added after the loop.
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] != '\0') continue;
        out->push_back(all.substr(start, i - start));
        start = i + 1;
    }
    if (start < all.size()) out->push_back(all.substr(start));
    return true;
}

// Does the recursive part of RemoveLeftDeletes. The folder must end in '/', because names are
// appended to it directly, and dev is the device of the topmost folder, handed down unchanged. A
// folder that cannot be opened counts 0 and the walk goes on elsewhere.
int RemoveLeftDeletesIn(const std::string& folder, dev_t dev) {
    DIR* d = opendir(folder.c_str());
    if (!d) return 0;
    int count = 0;
    std::vector<std::string> subs;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + name;
        struct stat st;
        // lstat describes a link itself and not its target, so a link passes neither the folder
        // nor the regular-file test below. Comparing devices keeps the walk out of other file
        // systems mounted beneath the folder.
        if (lstat(path.c_str(), &st) != 0 || st.st_dev != dev) continue;
        if (S_ISDIR(st.st_mode)) {
            subs.push_back(path + "/");
        } else if (S_ISREG(st.st_mode) && name.size() > 7 &&
                   name.compare(name.size() - 7, 7, ".rreemm") == 0) {
            // The suffix has 7 characters and the name must be longer, so "a.rreemm" is removed
            // and a file called just ".rreemm" stays. A file that cannot be unlinked is left out
            // of the count.
            if (unlink(path.c_str()) == 0) ++count;
        }
    }
    // Subfolders are visited after the close, so the recursion holds no more than one open
    // directory at any depth.
    closedir(d);
    for (const std::string& s : subs) count += RemoveLeftDeletesIn(s, dev);
    return count;
}

// Kills each process; with wait, each gets that long to end first, and a
// box names those that had to be killed.
void EndProcesses(const std::vector<int>& pids, int nWaitMs, bool bBox) {
    for (int pid : pids) {
        plat::Process p;
        if (plat::OpenProcess(pid, &p) != 0) continue;
        // The processes are handled one after another, so the waits add up: three that do not end
        // cost 300 ms at 100 ms each, besides the wait after each kill. With nWaitMs 0 the kill
        // comes at once.
        if (nWaitMs > 0 && plat::WaitProcess(&p, nWaitMs, nullptr) == 0) {
            plat::ReleaseProcess(&p);
            continue;
        }
        plat::SignalProcess(p, SIGKILL);
        plat::WaitProcess(&p, 1000, nullptr);
        plat::ReleaseProcess(&p);
        if (bBox) plat::MessageBox("退出失败.", std::to_string(pid), plat::MsgIcon::kError);
    }
}

// Set when the page itself asked for the end; the shutdown then does not send kCmdWebQuit back to
// it. Handler and shutdown both run on the first thread, so a plain bool is enough.
bool g_bQuitFromWeb = false;

}  // namespace

int RemoveLeftDeletes(const std::string& folder) {
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    std::string f = folder;
    // The walk joins paths by plain appending: "/opt/x" must become "/opt/x/" for "a.rreemm" to
    // give "/opt/x/a.rreemm".
    if (f.empty() || f.back() != '/') f.push_back('/');
    return RemoveLeftDeletesIn(f, st.st_dev);
}

bool IsProcessOfInstance(const std::string& procRoot, int pid, const char* xdg, const std::string& runtime) {
    const std::string base = procRoot + "/" + std::to_string(pid) + "/";
    std::vector<std::string> items;
    if (ReadNulList(base + "cmdline", &items)) {
        // The command line outranks the environment: the first "--runtime-dir" with a value
        // decides alone, whether it matches or not. The bound i + 1 skips a switch standing last
        // without a value and also copes with an empty list.
        for (size_t i = 0; i + 1 < items.size(); ++i)
            if (items[i] == "--runtime-dir") return items[i + 1] == runtime;
    }
    // A process whose environment cannot be read is not counted as ours, which keeps it off the
    // list that EndProcesses kills.
    if (!ReadNulList(base + "environ", &items)) return false;
    const std::string key = "XDG_RUNTIME_DIR=";
    for (const std::string& e : items) {
        // The key includes the '=', so a variable whose name merely starts alike does not match.
        // With xdg "/run/user/1000" the entry "XDG_RUNTIME_DIR=/run/user/1000" gives true; with
        // xdg null any such entry gives false.
        if (e.compare(0, key.size(), key) == 0) return xdg && e.substr(key.size()) == xdg;
    }
    return !xdg;
}

std::vector<int> FindInstanceCopies(const std::string& procRoot) {
    std::vector<int> out;
    std::string runtime;
    plat::RuntimeFolder(&runtime);
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    const CKxStringW name = GetPathFileName(ExePath(), false);
    // The program name only makes a candidate. Copies serving another runtime folder may run under
    // the same name and must not be ended from here.
    for (int pid : FindProcessesByName(name.c_str(), procRoot.c_str()))
        if (IsProcessOfInstance(procRoot, pid, xdg, runtime)) out.push_back(pid);
    return out;
}

// Runs on the first thread from start to end: preparation, wiring of the handlers, the loop, then
// an orderly shutdown. It gives 1 when the runtime folder, the lock, the loop or the command
// window cannot be had, and 0 also when another instance is running or the web view cannot be
// started.
int RunMainRole() {
    g_nRunStage.store(0);
    plat::InitProcess();
    // Blocked before other threads are started, since a new thread inherits the mask. A signal
    // arriving early stays pending until WatchSignals below takes the same two signals into the
    // loop.
    plat::BlockSignals({SIGTERM, SIGINT});
    // With a display the boxes are dialogs and the tray icon shows; without
    // one the process runs as before, the page its only face.
    const bool bGui = plat::GuiInit(true) == 0;
    if (!bGui) KXLOG("no display: no tray icon and no dialogs");
    std::string runtime;
    int r = plat::RuntimeFolder(&runtime);
    if (r != 0) {
        char text[512];
        snprintf(text, sizeof text, "velmio cannot use its runtime folder %s: %s",
                 runtime.empty() ? "(none)" : runtime.c_str(), strerror(-r));
        plat::MessageBox(text, "error.", plat::MsgIcon::kError);
        return 1;
    }
    // Pending updates, last first; a copy starting at the same time waits
    // for the list. A replaced executable starts over as the new image.
    ApplyPendingUpdates();
    if (UpdateRestartRequested()) ExecUpdatedSelf();
    // One instance per runtime folder, before anything is restored or
    // removed under a live one.
    g_nRunStage.store(2);
    CKxMutex mutex;
    r = mutex.Create(kMainMutexName);
    // 1 means that another main process holds the lock. Its loop handles kMsgShowUi by sending
    // kCmdWebShow to its web view, so a second start brings up the existing page and ends.
    if (r == 1) {
        if (!PostToTrayWindow(runtime, kMsgShowUi)) KXLOG("the running main process did not answer 1902");
        return 0;
    }
    if (r != 0) {
        plat::MessageBox("velmio cannot use its runtime folder " + runtime + ": " + strerror(errno), "error.",
                         plat::MsgIcon::kError);
        return 1;
    }
    const std::string exe = Narrow(ExePath());
    // The executable's own leftover serves as the sign that a delete failed; without it the start
    // is spared the walk through the whole program folder.
    if (access((exe + ".rreemm").c_str(), F_OK) == 0) {
        const int n = RemoveLeftDeletes(Narrow(GetExeDir()));
        KXLOG("%d files a failed delete left were removed", n);
    }
    const bool bRoot = geteuid() == 0;
    if (bRoot) CSetDns::ResetDNSConfig();
    // Pending updates are applied here once they are built.

    g_nRunStage.store(3);
    KXLOG("******************begin Main process **********************\r\n***************");
    // The lock is held by now, so copies found here do not belong to another main process in
    // charge of this folder. They are killed without a wait or a box.
    EndProcesses(FindInstanceCopies(), 0, false);

    g_nRunStage.store(4);
    InitClientInfo();
    CKxIocp::GetInstance()->Create(kMainWorkers);

    g_nRunStage.store(5);
    plat::Loop loop;
    r = loop.Open();
    if (r == 0) r = loop.WatchSignals({SIGTERM, SIGINT}, kMsgMainSignal);
    if (r != 0) {
        plat::MessageBox(std::string("velmio's loop cannot be made: ") + strerror(-r), "error.",
                         plat::MsgIcon::kError);
        return 1;
    }
    const std::string homeHost = plat::GetEnv("VELMIO_HOME_PAGE_HOST");
    if (!homeHost.empty()) {
        SetHomePageHost(homeHost.c_str());
        static CKxThread s_home;  // runs beside the loop; never awaited
        s_home.Create(&OpenHomePageThread, nullptr);
    }
    CNodeConnectionS::GetInstance();
    TraySetLoop(&loop);
    CMainHideWnd* pWnd = CMainHideWnd::GetInstance();

    VpnControlEnv env;
    env.now = [] { return NowMs(); };
    env.sendToWeb = [pWnd](int32_t c, const void* d, int32_t n) { return pWnd->SendToWeb(c, d, n); };
    env.sendToTunnel = [pWnd](int32_t c, const void* d, int32_t n, int pid) {
        return pWnd->SendToTunnel(c, d, n, pid);
    };
    // Queues the command instead of calling its handler, so it may be used from any thread; the
    // handler runs later on the first thread, through HideWndRunCmds.
    env.postDisconnected = [pWnd] { HideWndPostCmd(kCmdVpnDisconnected, nullptr, pWnd); };
    env.messageBox = [](const std::string& text, const std::string& caption) {
        plat::MessageBox(text, caption, plat::MsgIcon::kError);
    };
    env.traySetConnecting = TraySetConnecting;
    env.traySetConnected = TraySetConnected;
    env.traySetDisconnected = TraySetDisconnected;
    env.bRoot = bRoot;
    env.resetDns = [] { CSetDns::ResetDNSConfig(); };
    env.flushDns = [] { CQelTun::FlushDnsCache(); };
    env.hasLeftovers = TunnelLeftoversRemain;
    env.strStarterName = bRoot ? "the tunnel program" : "pkexec";
    // Never freed: its thread may still wait on a tunnel at the end.
    CVpnControl* pControl = new CVpnControl(std::move(env), std::make_unique<CVpnProcessStarter>());
    CVpnControl::SetInstance(pControl);
    // The table must be filled before the loop starts running the queue: a command with an empty
    // slot does nothing and its buffer is freed, although its sender was already answered 8088.
    pControl->InstallCommands();
    InstallNodeCommands();
    InstallNodeListCommands();
    InstallDownCommands();
    InstallSettingsCommands(ReconnectDbNode);
    HideWndSetCmd(kCmdUpdataShaFile, [&loop](int32_t, CKxMemBuffer* p) {
        // The bytes are copied because the buffer is freed once the handler returns. A command
        // without data arrives as null and becomes an empty string.
        const std::string data = p && p->GetRemaining() > 0
                                     ? std::string(reinterpret_cast<const char*>(p->GetCurPtr()),
                                                   static_cast<size_t>(p->GetRemaining()))
                                     : std::string();
        // A replaced executable: quit in order, then start the new image.
        OnCmdUpdataShaFile(data, [&loop] { loop.Quit(); });
    });
    HideWndSetCmd(kCmdQuitMain, [&loop](int32_t, CKxMemBuffer*) {
        g_bQuitFromWeb = true;
        loop.Quit();
    });
    // Passes the tunnel's report on to the page. The send may hold this thread for up to 5000 ms,
    // but the answer comes from the web view's channel thread, so a busy page does not delay it.
    HideWndSetCmd(kCmdVpnTunError,
                  [pWnd](int32_t, CKxMemBuffer*) { pWnd->SendToWeb(kCmdWebTunOpenError, nullptr, 0); });
    HideWndSetCmd(kCmdTaskText, [](int32_t, CKxMemBuffer* p) {
        std::string text =
            p ? std::string(reinterpret_cast<const char*>(p->GetCurPtr()), p->GetRemaining()) : "";
        // Cuts at the first NUL: the bytes "2:abc\0xy" become "2:abc".
        const size_t nul = text.find('\0');
        if (nul != std::string::npos) text.resize(nul);
        CTaskIcon::GetInstance()->SetTaskText(text.c_str());
    });
    HideWndSetCmd(kCmdVpnNode, [pWnd](int32_t, CKxMemBuffer* p) {
        pWnd->SendToWeb(kCmdWebNodeId, p ? p->GetCurPtr() : nullptr, p ? p->GetRemaining() : 0);
    });
    // Create comes first because it is what gives the window its loop, on which SetTimer then
    // works; if it fails, the timer is not tried.
    if (!pWnd->Create(kChannelMain, &loop) || !pWnd->SetTimer(kTimerMain, kMainTimerMs)) {
        plat::MessageBox("velmio's command window cannot be made in " + runtime, "error.",
                         plat::MsgIcon::kError);
        return 1;
    }

    g_nRunStage.store(6);
    CTrayWindow tray;
    r = tray.Create(runtime, &loop);
    // Not fatal: a second start can then not bring up the page through this window, but everything
    // else goes on.
    if (r != 0) KXLOG("the tray's window cannot listen: %s", strerror(-r));
    CTaskIcon* pIcon = CTaskIcon::GetInstance();
    TaskIconEnv iconEnv;
    // True means that the peer queued the command and answered, not that it has already run it.
    iconEnv.sendToWeb = [pWnd](int32_t c) { return pWnd->SendToWeb(c, nullptr, 0) == 1; };
    iconEnv.sendToTunnel = [pWnd](int32_t c) { return pWnd->SendToTunnel(c, nullptr, 0) == 1; };
    iconEnv.startWebView = [] {
        if (!StartWebViewProcess(CKxStringW())) KXLOG("the tray could not start a web view");
    };
    iconEnv.getChannel = [] { return GetChannel(); };
    iconEnv.postQuit = [&loop] { loop.Quit(); };
    iconEnv.setTimer = [&loop](uint32_t id, int ms) { loop.SetTimer(id, ms); };
    iconEnv.killTimer = [&loop](uint32_t id) { loop.KillTimer(id); };
    pIcon->SetEnv(std::move(iconEnv));
    pIcon->CreateTrayWindow(u"velmio");
    if (!StartWebViewProcess(CKxStringW())) {
        plat::MessageBox("error " + Narrow(GetLastErrorText()), "error.", plat::MsgIcon::kError);
        tray.Destroy();
        pWnd->Destroy();
        return 0;
    }
    // What an earlier tunnel of this user left is put back by a tunnel.
    pControl->StartRepairIfNeeded();

    g_nRunStage.store(7);
    auto handler = [&](uint32_t nMsg, uintptr_t nParam) {
        switch (nMsg) {
            case kMsgRunCmdQueue:
                HideWndRunCmds();
                break;
            case plat::kLoopTimerMsg:
                // Both timers arrive as the same message and are told apart by their id in nParam.
                // The main one, once a second, drives the node connections' timeouts and the
                // tunnel control's check.
                if (nParam == kTimerMain) {
                    CNodeConnectionS::GetInstance()->OnTimeOut(CNodeConnectionS::GetInstance()->Now());
                    pControl->OnTimerCheck();
                } else if (nParam == kTrayAnimTimer) {
                    pIcon->OnWndMsg(kWmTimer, nParam, 0);
                }
                break;
            case kMsgShowUi:
                pWnd->SendToWeb(kCmdWebShow, nullptr, 0);
                break;
            case kMsgTrayConnecting:
                TrayShowConnecting();
                break;
            case kMsgMainSignal:
                KXLOG("signal %d: the main process ends", static_cast<int>(nParam));
                loop.Quit();
                break;
            default:
                break;
        }
    };
    if (bGui)
        plat::GuiRunLoop(&loop, handler);
    else
        loop.Run(handler);

    // The end: the tunnel is asked to quit and the web view to close, and
    // both get their time before anything is killed.
    g_nRunStage.store(51);
    // The loop has ended and handles nothing more, while the tunnel control's thread may still
    // report to the tray.
    TraySetLoop(nullptr);
    pControl->QuitTunnel();
    CProcessHandle* pWeb = WebViewProcess();
    if (!g_bQuitFromWeb) pWnd->SendToWeb(kCmdWebQuit, nullptr, 0);
    const int64_t deadline = NowMs() + kMainEndWaitMs;
    // One deadline covers both, so together they get 5000 ms; the wait ends early once both are
    // done. The queue is run by hand here because no loop handles kMsgRunCmdQueue any longer.
    while (NowMs() < deadline && (pControl->ThreadRunning() || pWeb->IsRunning())) {
        // The tunnel's 143 and the like still come in meanwhile.
        HideWndRunCmds();
        SleepMs(20);
    }
    if (pWeb->IsRunning()) {
        const int pid = pWeb->GetProcessId();
        pWeb->Terminate(0);
        plat::MessageBox("退出失败.", std::to_string(pid), plat::MsgIcon::kError);
    }
    pControl->KillTunnel();  // when we may: a root tunnel ends by its own limit
    EndProcesses(FindInstanceCopies(), kMainSweepWaitMs, true);
    g_nRunStage.store(52);
    // A second pass without waiting or boxes, for copies that turned up while the first one was
    // waiting or showing its boxes.
    EndProcesses(FindInstanceCopies(), 0, false);
    g_nRunStage.store(53);
    // The node connections close before the engine that carries them stops.
    CNodeConnectionS::GetInstance()->Shutdown();
    CKxIocp::GetInstance()->Destroy();
    tray.Destroy();
    pWnd->Destroy();
    // This handler and the next hold a reference to the local loop, so their slots are emptied
    // before it goes out of scope.
    HideWndSetCmd(kCmdQuitMain, nullptr);
    HideWndSetCmd(kCmdUpdataShaFile, nullptr);
    // Must come before the restart: if the lock were still held, the new image would take this
    // instance for a running one and end.
    mutex.Release();
    if (UpdateRestartRequested()) ExecUpdatedSelf();
    return 0;
}
