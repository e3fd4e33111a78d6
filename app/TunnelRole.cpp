// The tunnel role (see TunnelRole.h).
#include "app/TunnelRole.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/HideWnd.h"
#include "app/RunStage.h"
#include "kxLib/kxIocp.h"
#include "kxLib/kxLog.h"
#include "plat/crash.h"
#include "plat/endpoint.h"
#include "plat/file.h"
#include "plat/process.h"
#include "kxLib/kxString.h"
#include "service/ClientInfo.h"
#include "service/MachineId.h"
#include "service/Settings.h"
#include "tunnel/DomainLists.h"
#include "tunnel/MyRouteTable.h"
#include "tunnel/QelTapWindows.h"
#include "tunnel/VpnConnectionS.h"
#include "tunnel/DnsCapture.h"
#include "tunnel/DnsTrans.h"
#include "tunnel/QelWinDivert.h"
#include "tunnel/SetDns.h"
#include "tunnel/VpnMain.h"

namespace {

void ArmOwnLimit();

constexpr int32_t kStageTunnelRole = 201;
// The loop message of SIGTERM and SIGINT (the signal as its parameter).
constexpr uint32_t kMsgTunnelSignal = 3045;
// Workers of the tunnel process's completion engine.
constexpr int kTunnelWorkers = 3;

bool ParseUid(const std::string& text, uint32_t* out) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v >= plat::kNoUid) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

void OnCmdConnect(int32_t nCmd, CKxMemBuffer* pData) {
    CVpnMain* pMain = CVpnMain::m_pInstance.load();
    if (!pMain) {
        KXLOG("error ... CVpnMain::m_pInstance != NULL");
        return;
    }
    // One request per process: a second would append to the node lists and
    // restart a live login.
    if (pMain->HasBegun()) {
        KXLOG("a second connect request (%d bytes) is dropped", pData ? pData->GetRemaining() : 0);
        return;
    }
    // Without data the request reads as missing: a "Connect Error" and the end.
    if (!pData) {
        pMain->BeginConnect(nullptr, 0);
        return;
    }
    pMain->BeginConnect(reinterpret_cast<const char*>(pData->GetCurPtr()), pData->GetRemaining());
}

void OnCmdDisconnect(int32_t nCmd, CKxMemBuffer*) {
    CVpnMain* pMain = CVpnMain::m_pInstance.load();
    if (!pMain) {
        KXLOG("error ... CVpnMain::m_pInstance != NULL");
        return;
    }
    KXLOG(
        "DisConnect for NAME_PIPE_CMD_MAIN_VPN_QUIT || NAME_PIPE_CMD_MAIN_VPN_DISCONNECT_VPN %d "
        "...................................................................",
        nCmd);
    ArmOwnLimit();
    pMain->DisConnect(1);
}

}  // namespace

bool ParseTunnelArgs(const std::vector<std::string>& args, uint32_t nEuid, const char* pszPkexecUid,
                     const char* pszSudoUid, uint32_t* pnForUid, std::string* pWhy) {
    *pnForUid = plat::kNoUid;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--runtime-dir" || args[i] == "--home" || args[i] == "--machine-id") {
            if (i + 1 >= args.size()) {
                *pWhy = args[i] + " needs a value";
                return false;
            }
            ++i;  // checked by ParseTunnelFolders
            continue;
        }
        if (args[i] != "--for-uid") {
            *pWhy = "unknown argument " + args[i];
            return false;
        }
        uint32_t uid;
        if (i + 1 >= args.size() || !ParseUid(args[i + 1], &uid)) {
            *pWhy = "--for-uid needs a user id";
            return false;
        }
        ++i;
        if (nEuid != 0) {
            if (uid != nEuid) {
                *pWhy = "only root may serve another user";
                return false;
            }
            continue;  // serving ourselves: nothing to add
        }
        // The user that started us through pkexec or sudo is the one served.
        for (const char* env : {pszPkexecUid, pszSudoUid}) {
            uint32_t starter;
            if (env && *env && (!ParseUid(env, &starter) || starter != uid)) {
                *pWhy = "--for-uid " + args[i] + " is not the user that started the tunnel";
                return false;
            }
            if (env && *env) break;
        }
        *pnForUid = uid == 0 ? plat::kNoUid : uid;
    }
    return true;
}

namespace {

// An absolute folder that is no link, owned by uid; with mode, of exactly
// that mode.
bool CheckFolder(const std::string& path, uint32_t uid, int mode, std::string* pWhy) {
    struct stat st;
    if (path.empty() || path[0] != '/') {
        *pWhy = path + " is not an absolute path";
        return false;
    }
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (lstat(p.c_str(), &st) != 0) {
        *pWhy = path + ": " + strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *pWhy = path + " is not a folder (a link is not taken)";
        return false;
    }
    if (st.st_uid != uid) {
        *pWhy = path + " does not belong to user " + std::to_string(uid);
        return false;
    }
    if (mode >= 0 && (st.st_mode & 07777) != static_cast<mode_t>(mode)) {
        *pWhy = path + " is not of mode 0700";
        return false;
    }
    return true;
}

// The tunnel's own limit: once it is told to end, it has 5 s; then a
// thread puts back the routes, DNS and IPv6 settings and ends the process.
struct OwnLimit {
    std::mutex lock;
    std::condition_variable cv;
    bool armed = false;
    bool done = false;
};

OwnLimit& TheOwnLimit() {
    static OwnLimit* s = new OwnLimit();  // the thread outlives main
    return *s;
}

void ArmOwnLimit() {
    OwnLimit& l = TheOwnLimit();
    std::lock_guard<std::mutex> g(l.lock);
    if (l.armed) return;
    l.armed = true;
    l.cv.notify_all();
}

void StartOwnLimitThread() {
    std::thread([] {
        OwnLimit& l = TheOwnLimit();
        std::unique_lock<std::mutex> g(l.lock);
        l.cv.wait(g, [&] { return l.armed || l.done; });
        if (l.done) return;
        if (l.cv.wait_for(g, std::chrono::milliseconds(kTunnelOwnLimitMs), [&] { return l.done; })) return;
        KXLOG(
            "the tunnel did not end within %d ms of being told to: it puts back the routes and DNS and ends",
            kTunnelOwnLimitMs);
        fprintf(stderr, "velmio: the tunnel did not end in time; its settings are put back\n");
        CleanUpOwnRoutes();
        CSetDns::ResetDNSConfig();
        _exit(0);
    }).detach();
}

void DisarmOwnLimit() {
    OwnLimit& l = TheOwnLimit();
    std::lock_guard<std::mutex> g(l.lock);
    l.done = true;
    l.cv.notify_all();
}

}  // namespace

bool ParseTunnelFolders(const std::vector<std::string>& args, uint32_t nUid, std::string* pRuntime,
                        std::string* pHome, std::string* pMachineId, std::string* pWhy) {
    pRuntime->clear();
    pHome->clear();
    pMachineId->clear();
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--runtime-dir")
            *pRuntime = args[++i];
        else if (args[i] == "--home")
            *pHome = args[++i];
        else if (args[i] == "--machine-id")
            *pMachineId = args[++i];
        else if (args[i] == "--for-uid")
            ++i;
    }
    if (!pRuntime->empty()) {
        if (!CheckFolder(*pRuntime, nUid, 0700, pWhy)) return false;
        if (pRuntime->back() != '/') pRuntime->push_back('/');
    }
    if (!pHome->empty()) {
        if (!CheckFolder(*pHome, nUid, -1, pWhy)) return false;
        if (pHome->back() != '/') pHome->push_back('/');
    }
    return true;
}

CTunnelProcessHost::CTunnelProcessHost(plat::Loop* pLoop, uint32_t nOwnerUid)
    : m_pLoop(pLoop), m_nOwnerUid(nOwnerUid) {}

void CTunnelProcessHost::Attach(CVpnMain* pMain, CVpnConnectionS* pSet) {
    m_pMain = pMain;
    m_pSet = pSet;
}

void CTunnelProcessHost::SetRunStage(int32_t nStage) {
    g_nRunStage.store(nStage);
}

CQelTun* CTunnelProcessHost::TakeDevice(bool bDrivertMode) {
    CqelRoute::GetInstance()->SetDrivertMode(bDrivertMode);
    if (bDrivertMode) {
        CMyRouteTable::GetInstance()->ReadAllRoutTableToDrivert();
        CQelWinDivert* pDivert = CQelWinDivert::GetInstance();
        pDivert->SetSmart(m_pMain && m_pMain->m_bSmart == 1);
        pDivert->SetOpenErrorReport([this] {
            if (m_pMain) m_pMain->ReportTunOpenError();
        });
        pDivert->SetDisconnect([this](int32_t flag) {
            if (m_pMain) m_pMain->DisConnect(flag);
        });
        return pDivert;
    }
    if (const char* p = getenv(kTunDeviceEnv); p && strcmp(p, "off") == 0) {
        KXLOG("%s=off: no tunnel device, the tunnel carries no packets", kTunDeviceEnv);
        return nullptr;
    }
    if (!m_pTap) {
        m_pTap = std::make_unique<CQelTapWindows>();
        m_pTap->SetOpenErrorReport([this] {
            if (m_pMain) m_pMain->ReportTunOpenError();
        });
        // The device's DNS servers become the machine's resolvers while
        // the tunnel runs; the shutdown's ResetDNSConfig puts the original
        // back.
        m_pTap->SetDnsHook([](uint32_t nDns1, uint32_t nDns2) { CSetDns::SetSystemDns(nDns1, nDns2); });
    }
    return m_pTap.get();
}

void CTunnelProcessHost::LoadDomainLists() {
    CDnsTrans::GetInstance()->LoadDomainLists();
    if (m_pMain) m_pMain->SetDnsSteps(GetDnsTransSteps());
}

void CTunnelProcessHost::OnDnsExpiry() {
    if (CDnsTrans* p = CDnsTrans::IfCreated()) p->ExpirePendingDns();
}

void CTunnelProcessHost::PinDirect(uint32_t ip) {
    CMyRouteTable::GetInstance()->SetIpStatus(ip, IP_STATU_LOCAL);
}

void CTunnelProcessHost::WriteChinaRoute() {
    CMyRouteTable::GetInstance()->WriteChinaRoute(CqelRoute::GetInstance()->IsDrivertMode());
}

void CTunnelProcessHost::DeleteChinaRoute() {
    CMyRouteTable::GetInstance()->DeleteChinaRoute(CqelRoute::GetInstance()->IsDrivertMode());
}

void CTunnelProcessHost::ResetConnectData() {
    m_pSet->ResetConnectData();
}

void CTunnelProcessHost::StartLogin() {
    m_pSet->StartLogin();
}

void CTunnelProcessHost::DisConnect(int32_t flag) {
    ArmOwnLimit();
    if (flag) m_pSet->Logout();
    SendToMain(kCmdVpnDisconnected, nullptr, 0);
    PostQuit();
}

void CTunnelProcessHost::QuitLoop() {
    m_pLoop->Quit();
}

bool CTunnelProcessHost::SendToMain(int32_t nCmd, const void* pData, int32_t nLength) {
    return CHideWnd::GetInstance()->SendToMain(nCmd, pData, nLength) == 1;
}

bool CTunnelProcessHost::PostQuit() {
    ArmOwnLimit();  // a disconnect, the parent's end
    return m_pLoop->Post(kMsgVpnQuit, 0) == 0;
}

int CTunnelProcessHost::MainPid() {
    return CHideWnd::GetInstance()->GetMainWnd();
}

void CTunnelProcessHost::CreateEngine() {
    CKxIocp::GetInstance()->Create(kTunnelWorkers);
}

void CTunnelProcessHost::DestroyEngine() {
    CKxIocp::GetInstance()->Destroy();
}

bool CTunnelProcessHost::CreateCmdWindow() {
    CHideWnd* pWnd = CHideWnd::GetInstance();
    return pWnd->Create(kChannelTunnel, m_pLoop, m_nOwnerUid) && pWnd->SetTimer(kTimerTunnel, kVpnTimerMs);
}

void CTunnelProcessHost::DestroyCmdWindow() {
    CHideWnd::GetInstance()->Destroy();
}

void CTunnelProcessHost::ResetDnsSettings() {
    CSetDns::ResetDNSConfig();
}

void CTunnelProcessHost::StartDnsCapture(uint32_t nIp) {
    if (m_pMain) m_pMain->SetDnsSteps(GetDnsTransSteps());
    ::StartDnsCapture(nIp);
}

void CTunnelProcessHost::StopDnsCapture() {
    ::StopDnsCapture();
}

void CTunnelProcessHost::RunLoop(const std::function<void()>& fnTimer) {
    m_pLoop->Run([&](uint32_t nMsg, uintptr_t nParam) {
        switch (nMsg) {
            case kMsgRunCmdQueue:
                HideWndRunCmds();
                break;
            case plat::kLoopTimerMsg:
                if (nParam == kTimerTunnel) fnTimer();
                break;
            case kMsgVpnQuit:
                m_pLoop->Quit();
                break;
            case kMsgTunnelSignal:
                KXLOG(
                    "DisConnect for signal %d "
                    "...................................................................",
                    static_cast<int>(nParam));
                m_pMain->DisConnect(1);
                break;
            default:
                break;
        }
    });
}

CKxAutoReleaseT<CKxRef> CTunnelProcessHost::HoldHostRoute(uint32_t nIp) {
    return m_hostRoutes.HoldHostRoute(nIp);
}

int RunTunnelRole(const std::vector<std::string>& args) {
    uint32_t nForUid;
    std::string why;
    const uint32_t nEuid = plat::CurrentUid();
    if (!ParseTunnelArgs(args, nEuid, getenv("PKEXEC_UID"), getenv("SUDO_UID"), &nForUid, &why)) {
        fprintf(stderr, "velmio: %s\n", why.c_str());
        return 2;
    }
    std::string runtimeDir, homeDir, machineId;
    if (!ParseTunnelFolders(args, nForUid == plat::kNoUid ? nEuid : nForUid, &runtimeDir, &homeDir,
                            &machineId, &why)) {
        fprintf(stderr, "velmio: %s\n", why.c_str());
        return 2;
    }
    // The user's product folder, before any folder is computed from it.
    if (!homeDir.empty()) {
        setenv("VELMIO_HOME", homeDir.c_str(), 1);
        // Its markers and saved settings are written in that user's folder
        // only, whatever the user makes of its path meanwhile.
        if (nForUid != plat::kNoUid) plat::SetFolderOwner(nForUid);
        ReloadProcessUserId();
    }
    // The user's machine id: root reads another source than the user can.
    if (!machineId.empty() && !SetMachineIdFromParent(KxUtf8ToWide(machineId.c_str())))
        KXLOG("the parent's machine id %s is not taken", machineId.c_str());
    plat::InitProcess();
    // Before any thread starts, so that only the loop's signalfd sees them.
    plat::BlockSignals({SIGTERM, SIGINT});
    if (!runtimeDir.empty()) {
        plat::SetRuntimeFolderOverride(runtimeDir);
        HideWndSetChannel(runtimeDir, nForUid);
        if (nForUid != plat::kNoUid) plat::CrashSetOwnerUid(nForUid);  // its crash report goes to that user
    } else if (nForUid != plat::kNoUid) {
        std::string folder;
        int r = plat::RuntimeFolderFor(nForUid, &folder, getenv("XDG_RUNTIME_DIR"));
        if (r) {
            fprintf(stderr, "velmio: no runtime folder for user %u: %s\n", nForUid, strerror(-r));
            return 2;
        }
        HideWndSetChannel(folder, nForUid);
        plat::CrashSetOwnerUid(nForUid);  // its crash report goes to that user
    }
    StartOwnLimitThread();
    g_nRunStage.store(kStageTunnelRole);
    // Every relay login's hello carries the client identity.
    InitClientInfo();

    plat::Loop loop;
    int r = loop.Open();
    if (r == 0) r = loop.WatchSignals({SIGTERM, SIGINT}, kMsgTunnelSignal);
    if (r) {
        fprintf(stderr, "velmio: the tunnel's loop cannot be made: %s\n", strerror(-r));
        return 2;
    }
    // Routes a crashed tunnel left behind go before anything connects.
    CleanUpOwnRoutes();
    CTunnelProcessHost host(&loop, nForUid);
    CVpnMain main(&host);
    CVpnConnectionS* pSet = CVpnConnectionS::GetInstance();
    pSet->SetHostRoutes(&host);
    CVpnRelayCore core(&main, pSet);
    pSet->SetCore(&core);
    host.Attach(&main, pSet);
    HideWndSetCmd(kCmdVpnConnect, OnCmdConnect);
    HideWndSetCmd(kCmdVpnDisconnect, OnCmdDisconnect);
    HideWndSetCmd(kCmdVpnQuit, OnCmdDisconnect);

    if (main.Open()) {
        main.runMessageLoop();
    } else {
        main.Shutdown();
    }
    DisarmOwnLimit();
    for (int32_t n : {kCmdVpnConnect, kCmdVpnDisconnect, kCmdVpnQuit}) HideWndSetCmd(n, nullptr);
    // After the device is closed: the relay host routes and any region
    // route left.
    CleanUpOwnRoutes();
    return 0;
}
