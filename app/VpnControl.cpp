// Tunnel control (see VpnControl.h).
#include "app/VpnControl.h"

#include <json/json.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/HideWnd.h"
#include "app/TunnelRole.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxSystem.h"
#include "kxLib/kxText.h"
#include "plat/endpoint.h"
#include "plat/file.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/route.h"
#include "service/MachineId.h"
#include "tunnel/QelRoute.h"
#include "tunnel/SetDns.h"
#include "tunnel/VpnMain.h"

namespace {

constexpr char kStatusConnected[] = "connect:";
constexpr char kStatusDisconnected[] = "disconnect:";

std::atomic<CVpnControl*> g_pInstance{nullptr};

// The request as a log line: without its password.
std::string RequestForLog(const std::string& request) {
    if (request.empty()) return "(repair)";
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errs;
    if (!reader->parse(request.data(), request.data() + request.size(), &root, &errs) || !root.isObject())
        return std::to_string(request.size()) + " bytes, not JSON";
    return ConnectRequestForLog(root);
}

std::string MachineIdText() {
    const CKxStringW id = GetMachineId();
    const CKxStringA text = KxWideToUtf8(id.c_str());
    return std::string(text.c_str());
}

std::string TrimFraction(std::string s) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

}  // namespace

std::string FormatByteSize(int64_t nValue, bool bTrim) {
    struct Unit {
        int shift;
        const char* name;
    };
    static const Unit kUnits[] = {{40, "TB"}, {30, "GB"}, {20, "MB"}, {10, "KB"}};
    char buf[64];
    for (const Unit& u : kUnits) {
        if (nValue <= (int64_t{1} << u.shift)) continue;
        const int64_t whole = nValue >> u.shift;
        const int64_t f = ((nValue >> (u.shift - 10)) % 1024) * 1000 / 1024;
        snprintf(buf, sizeof buf, "%" PRId64 ".%03d", whole, static_cast<int>(f));
        std::string s = buf;
        if (bTrim) s = TrimFraction(s);
        return s + u.name;
    }
    snprintf(buf, sizeof buf, "%dB", static_cast<int32_t>(static_cast<uint32_t>(nValue)));
    return buf;
}

CVpnControl* CVpnControl::GetInstance() {
    return g_pInstance.load();
}

void CVpnControl::SetInstance(CVpnControl* p) {
    g_pInstance.store(p);
}

CVpnControl::CVpnControl(VpnControlEnv env, std::unique_ptr<IVpnTunnelStarter> starter)
    : m_env(std::move(env)), m_starter(std::move(starter)) {}

CVpnControl::~CVpnControl() {
    // Only tests destroy one: the tunnel is ended and the thread awaited.
    for (int i = 0; i < 2000; ++i) {
        {
            CAutoLock lock(this);
            m_strRequest.clear();
            m_bRepairPending = false;
            if (m_nTunnelPid >= 0) m_starter->Kill();
        }
        if (!ThreadRunning()) break;
        SleepMs(5);
    }
    WaitOrTerminate(5000);
}

int CVpnControl::TunnelPid() {
    CAutoLock lock(this);
    return m_nTunnelPid;
}

bool CVpnControl::ThreadRunning() {
    CAutoLock lock(this);
    return m_bThread || IsRunning();
}

bool CVpnControl::StartThreadLocked() {
    m_bThread = true;  // before the thread runs, so a second request waits for it
    if (!Start()) {
        m_bThread = false;
        KXLOG("the tunnel control thread cannot start");
        return false;
    }
    return true;
}

void CVpnControl::OnThread() {
    Lock();
    m_bThread = true;
    for (;;) {
        if (m_strRequest.empty() && !m_bRepairPending) {
            m_bThread = false;
            break;
        }
        const bool bRepair = m_strRequest.empty();
        m_bRepairPending = false;
        m_bRepairRun = bRepair;
        const uint64_t nSeq = m_nRequestSeq;
        const std::string strLog = RequestForLog(m_strRequest);
        m_bHandedOver = false;
        m_bReady = false;
        m_bKillLogged = false;
        m_bElevationKilled = false;
        m_llStartTime = m_env.now();
        if (bRepair) m_llRequestTime = m_llStartTime;  // its 5 s count from its start
        Unlock();

        KXLOG("Begin Vpn process %s ", strLog.c_str());
        if (!bRepair && m_env.traySetConnecting) m_env.traySetConnecting();
        std::string why;
        bool bElevating = false;
        // The new tunnel may send its 146 before Start returns here: the
        // lock keeps OnTunnelReady waiting until its pid is known, or the
        // request would be refused to the very process that asks for it.
        Lock();
        const int pid = m_starter->Start(&why, &bElevating);
        if (pid >= 0) {
            m_nTunnelPid = pid;
            m_bElevating = bElevating;
        }
        Unlock();
        int nExit = -1;
        if (pid >= 0) {
            nExit = m_starter->Wait();
        } else {
            KXLOG("the tunnel cannot start: %s", why.c_str());
        }
        KXLOG("End Vpn process %s (exit %d)", strLog.c_str(), nExit);

        Lock();
        m_nTunnelPid = -1;
        m_bElevating = false;
        m_nLastExit = pid >= 0 ? nExit : -1;
        if (bRepair) {
            if (nExit != 0) KXLOG("the repair tunnel ended with %d", nExit);
        } else if (!m_bHandedOver) {
            // It ended before taking its request: that request goes, so a
            // start that fails is not tried for ever; a newer one stays.
            if (m_nRequestSeq == nSeq) m_strRequest.clear();
            if (pid < 0) {
                m_earlyEnd = EarlyEnd::kSpawnFailed;
                m_strEarlyWhy = why;
            } else if (m_bElevationKilled || nExit == kPkexecDismissed || nExit == 0) {
                m_earlyEnd = EarlyEnd::kQuiet;
            } else if (nExit == kPkexecNotAuthorized) {
                m_earlyEnd = EarlyEnd::kNotAuthorized;
            } else {
                m_earlyEnd = EarlyEnd::kOther;
                m_nEarlyCode = nExit;
            }
        }
    }
    Unlock();
    if (m_env.postDisconnected) m_env.postDisconnected();
}

void CVpnControl::SendStatus(bool bConnected) {
    if (bConnected)
        m_env.sendToWeb(kCmdWebVpnStatus, kStatusConnected, sizeof kStatusConnected);
    else
        m_env.sendToWeb(kCmdWebVpnStatus, kStatusDisconnected, sizeof kStatusDisconnected);
}

void CVpnControl::OnQueryStatus() {
    SendStatus(m_nState == 3);
}

void CVpnControl::OnStartVpn(const char* pData, int nLength) {
    std::string request;
    if (pData && nLength > 0) request.assign(pData, strnlen(pData, static_cast<size_t>(nLength)));
    if (request.empty()) {
        KXLOG("a connect request without text is ignored");
        return;
    }
    bool bSend139 = false;
    bool bShowConnecting = false;
    {
        CAutoLock lock(this);
        m_strRequest = request;
        ++m_nRequestSeq;
        m_llRequestTime = m_env.now();
        m_nState = 1;
        if (m_bThread && IsRunning()) {
            // A repair tunnel before its 146 takes this request then: it
            // needs no 139, and the page shows connecting meanwhile.
            if (m_bRepairRun && !m_bReady) {
                bShowConnecting = true;
                m_bRepairRun = false;
            } else {
                bSend139 = true;
            }
        } else {
            StartThreadLocked();
        }
    }
    if (bShowConnecting && m_env.traySetConnecting) m_env.traySetConnecting();
    if (bSend139) m_env.sendToTunnel(kCmdVpnDisconnect, nullptr, 0, -1);
}

void CVpnControl::OnDisConnectVpn() {
    {
        CAutoLock lock(this);
        m_strRequest.clear();
        m_llRequestTime = m_env.now();
    }
    if (m_env.sendToTunnel(kCmdVpnDisconnect, nullptr, 0, -1) == 1)
        m_nState = 4;
    else
        OnDisConnected();
}

void CVpnControl::OnSetAppConfig(const char* pData, int nLength) {
    if (!pData || nLength <= 1) return;
    std::string text(pData, static_cast<size_t>(nLength - 1));
    text.resize(strnlen(text.c_str(), text.size()));
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return;
    const std::string key = text.substr(0, colon);
    if (key == "down_size") {
        const int n = atoi(text.c_str() + colon + 1);
        if (n > 10 && n < 10000) m_nHistoryLimit = n;
    }
}

void CVpnControl::OnConnected() {
    SendStatus(true);
    if (m_env.traySetConnected) m_env.traySetConnected();
    m_nState = 3;
}

void CVpnControl::HandleEarlyEnd() {
    EarlyEnd kind;
    std::string why;
    int code;
    {
        CAutoLock lock(this);
        kind = m_earlyEnd;
        why = m_strEarlyWhy;
        code = m_nEarlyCode;
        m_earlyEnd = EarlyEnd::kNone;
    }
    switch (kind) {
        case EarlyEnd::kNone:
        case EarlyEnd::kQuiet:
            return;
        case EarlyEnd::kSpawnFailed:
            m_env.messageBox("velmio needs administrator rights: " + m_env.strStarterName +
                                 " could not start (" + why + "). Install pkexec or run velmio as root.",
                             "error.");
            break;
        case EarlyEnd::kNotAuthorized:
            m_env.messageBox(
                "velmio needs administrator rights: polkit or its authentication agent is not running, or "
                "this "
                "user may not.",
                "error.");
            break;
        case EarlyEnd::kOther:
            KXLOG("the tunnel ended with %d before taking its request", code);
            break;
    }
    m_env.sendToWeb(kCmdWebTunOpenError, nullptr, 0);
}

void CVpnControl::OnDisConnected() {
    HandleEarlyEnd();
    int nLastExit;
    {
        CAutoLock lock(this);
        if (!m_strRequest.empty()) return;  // the control thread starts the next tunnel
        m_llRequestTime = m_env.now();
        nLastExit = m_nLastExit;
    }
    if (m_nState == 0) {
        SendStatus(false);
        return;
    }
    m_nDownTotal = m_nUpTotal = 0;
    m_history.clear();
    const std::string zero = ZeroTrafficJson();
    m_env.sendToWeb(kCmdWebTraffic, zero.data(), static_cast<int32_t>(zero.size()));
    SendStatus(false);
    if (m_env.traySetDisconnected) m_env.traySetDisconnected();
    if (m_env.bRoot) {
        if (m_env.resetDns) m_env.resetDns();
        if (m_env.flushDns) m_env.flushDns();
    } else if (nLastExit != 0 && m_env.hasLeftovers && m_env.hasLeftovers()) {
        // The user's tunnel flushed the cache itself; what it left is put
        // back by a tunnel of its own.
        KXLOG("the tunnel ended with %d and left settings behind: a repair tunnel", nLastExit);
        CAutoLock lock(this);
        m_bRepairPending = true;
        if (!(m_bThread && IsRunning())) StartThreadLocked();
    }
    m_nState = 0;
}

void CVpnControl::StartRepairIfNeeded() {
    if (m_env.bRoot || !m_env.hasLeftovers || !m_env.hasLeftovers()) return;
    KXLOG("an earlier tunnel left settings behind: a repair tunnel");
    CAutoLock lock(this);
    m_bRepairPending = true;
    if (!(m_bThread && IsRunning())) StartThreadLocked();
}

void CVpnControl::OnTunnelReady() {
    std::string request;
    int pid;
    {
        CAutoLock lock(this);
        m_bElevating = false;
        m_bReady = true;
        request = m_strRequest;
        pid = m_nTunnelPid;
    }
    if (request.empty()) {
        m_env.sendToTunnel(kCmdVpnDisconnect, nullptr, 0, -1);
        return;
    }
    // The request holds the password: only the process we started gets it.
    if (pid < 0 || m_env.sendToTunnel(kCmdVpnConnect, request.c_str(),
                                      static_cast<int32_t>(request.size() + 1), pid) != 1) {
        KXLOG("the connect request is not handed to a tunnel endpoint other than process %d", pid);
        return;
    }
    {
        CAutoLock lock(this);
        if (m_strRequest == request) m_strRequest.clear();
        m_bHandedOver = true;
        m_bRepairRun = false;
    }
    m_nState = 2;
}

void CVpnControl::OnSetUpDown(const uint8_t* pData, int nLength) {
    if (!pData || nLength < 32) {
        m_env.messageBox("error OnSetUpDown len", "error.");
        return;
    }
    uint64_t v[4];
    memcpy(v, pData, sizeof v);  // little-endian, as is this machine
    m_nDownTotal = v[0];
    m_nUpTotal = v[1];
    m_history.push_back({v[2], v[3]});
    while (m_history.size() > static_cast<size_t>(m_nHistoryLimit)) m_history.pop_front();
    const std::string text = BuildTrafficJson();
    m_env.sendToWeb(kCmdWebTraffic, text.data(), static_cast<int32_t>(text.size()));
}

std::string CVpnControl::BuildTrafficJson() const {
    Json::Value root(Json::objectValue);
    root["down"] = FormatByteSize(static_cast<int64_t>(m_nDownTotal), true);
    root["up"] = FormatByteSize(static_cast<int64_t>(m_nUpTotal), true);
    Json::Value downs(Json::arrayValue), ups(Json::arrayValue);
    for (auto it = m_history.rbegin(); it != m_history.rend(); ++it) {
        downs.append(Json::UInt(static_cast<uint32_t>(it->down)));
        ups.append(Json::UInt(static_cast<uint32_t>(it->up)));
    }
    root["downs"] = downs;
    root["ups"] = ups;
    const Point newest = m_history.empty() ? Point{0, 0} : m_history.back();
    root["down_cur"] = FormatByteSize(static_cast<int64_t>(newest.down), true);
    root["up_cur"] = FormatByteSize(static_cast<int64_t>(newest.up), true);
    Json::StyledWriter writer;
    std::string s = writer.write(root);
    s.push_back('\0');
    return s;
}

std::string CVpnControl::ZeroTrafficJson() {
    Json::Value root(Json::objectValue);
    root["down"] = "0B";
    root["up"] = "0B";
    Json::Value zero(Json::arrayValue);
    zero.append(0);
    root["downs"] = zero;
    root["ups"] = zero;
    root["down_cur"] = "0 MB";
    root["up_cur"] = "0 MB";
    Json::StyledWriter writer;
    std::string s = writer.write(root);
    s.push_back('\0');
    return s;
}

void CVpnControl::OnTimerCheck() {
    CAutoLock lock(this);
    if (m_nTunnelPid < 0) return;
    const int64_t now = m_env.now();
    bool bKill = false;
    if (!m_strRequest.empty() && now - m_llRequestTime > kVpnStopLimitMs) bKill = true;
    if ((m_nState == 4 || m_nState == 0) && now - m_llRequestTime > kVpnStopLimitMs) bKill = true;
    if (m_bElevating) {
        // A password is being typed: spared, up to its own limit.
        bKill = now - m_llStartTime > kVpnElevationLimitMs;
        if (bKill) m_bElevationKilled = true;
    }
    if (!bKill) return;
    const int r = m_starter->Kill();
    if (r != 0 && !m_bKillLogged) {
        m_bKillLogged = true;
        KXLOG("the tunnel %d cannot be ended from here (%s): it ends by its own limit", m_nTunnelPid,
              strerror(-r));
    }
}

bool CVpnControl::QuitTunnel() {
    {
        CAutoLock lock(this);
        m_strRequest.clear();
        m_bRepairPending = false;
        if (m_nTunnelPid < 0) return false;
    }
    m_env.sendToTunnel(kCmdVpnQuit, nullptr, 0, -1);
    return true;
}

void CVpnControl::KillTunnel() {
    CAutoLock lock(this);
    if (m_nTunnelPid >= 0 && m_starter->Kill() != 0)
        KXLOG("the tunnel %d cannot be ended from here", m_nTunnelPid);
}

void CVpnControl::InstallCommands() {
    auto data = [](CKxMemBuffer* p) -> const char* {
        return p ? reinterpret_cast<const char*>(p->GetCurPtr()) : nullptr;
    };
    auto length = [](CKxMemBuffer* p) { return p ? static_cast<int>(p->GetRemaining()) : 0; };
    HideWndSetCmd(kCmdQueryStatus, [this](int32_t, CKxMemBuffer*) { OnQueryStatus(); });
    HideWndSetCmd(kCmdStartVpn, [=, this](int32_t, CKxMemBuffer* p) { OnStartVpn(data(p), length(p)); });
    HideWndSetCmd(kCmdDisConnectVpn, [this](int32_t, CKxMemBuffer*) { OnDisConnectVpn(); });
    HideWndSetCmd(kCmdSetAppConfig,
                  [=, this](int32_t, CKxMemBuffer* p) { OnSetAppConfig(data(p), length(p)); });
    HideWndSetCmd(kCmdVpnConnected, [this](int32_t, CKxMemBuffer*) { OnConnected(); });
    HideWndSetCmd(kCmdVpnDisconnected, [this](int32_t, CKxMemBuffer*) { OnDisConnected(); });
    HideWndSetCmd(kCmdVpnReady, [this](int32_t, CKxMemBuffer*) { OnTunnelReady(); });
    HideWndSetCmd(kCmdVpnTraffic, [=, this](int32_t, CKxMemBuffer* p) {
        OnSetUpDown(reinterpret_cast<const uint8_t*>(data(p)), length(p));
    });
}

// ---- the real starter ----------------------------------------------------------------

struct CVpnProcessStarter::Impl {
    plat::Process proc;    // the control thread's: waited on
    std::mutex lock;       // the watchdog's handle
    plat::Process killer;  // a second pidfd, never the thread's
};

CVpnProcessStarter::CVpnProcessStarter() : m_p(std::make_unique<Impl>()) {}

CVpnProcessStarter::~CVpnProcessStarter() {
    plat::ReleaseProcess(&m_p->proc);
    plat::ReleaseProcess(&m_p->killer);
}

void CVpnProcessStarter::BuildCommand(bool bRoot, std::string* pProgram, std::vector<std::string>* pArgs,
                                      std::string* pCwd) {
    std::string exe;
    plat::ExePath(&exe);
    pArgs->clear();
    if (bRoot) {
        const std::string over = plat::GetEnv("VELMIO_TUNNEL_EXE");
        if (!over.empty()) exe = over;
        *pProgram = exe;
        pArgs->push_back(exe);
        pArgs->push_back(kTunnelSwitch);
        *pCwd = exe.substr(0, exe.rfind('/') + 1);
        return;
    }
    std::string pkexec = plat::GetEnv("VELMIO_PKEXEC");
    if (pkexec.empty()) pkexec = "/usr/bin/pkexec";
    std::string runtime;
    plat::RuntimeFolder(&runtime);
    *pProgram = pkexec;
    *pArgs = {pkexec,
              "--disable-internal-agent",
              "--keep-cwd",
              exe,
              kTunnelSwitch,
              "--for-uid",
              std::to_string(getuid()),
              "--runtime-dir",
              runtime,
              "--home",
              plat::ProductDir(),
              "--machine-id",
              MachineIdText()};
    *pCwd = exe.substr(0, exe.rfind('/') + 1);
}

int CVpnProcessStarter::Start(std::string* pWhy, bool* pbElevating) {
    const bool bRoot = geteuid() == 0;
    std::string program, cwd;
    std::vector<std::string> args;
    BuildCommand(bRoot, &program, &args, &cwd);
    plat::ReleaseProcess(&m_p->proc);
    int r = plat::SpawnProcess(program, args, cwd.c_str(), &m_p->proc);
    if (r != 0) {
        *pWhy = program + ": " + strerror(-r);
        return r;
    }
    *pbElevating = !bRoot;
    std::lock_guard<std::mutex> lock(m_p->lock);
    plat::ReleaseProcess(&m_p->killer);
    if (plat::OpenProcess(m_p->proc.pid, &m_p->killer) != 0)
        KXLOG("no second handle on the tunnel %d", m_p->proc.pid);
    return m_p->proc.pid;
}

int CVpnProcessStarter::Wait() {
    int code = -1;
    plat::WaitProcess(&m_p->proc, -1, &code);
    std::lock_guard<std::mutex> lock(m_p->lock);
    plat::ReleaseProcess(&m_p->killer);
    return code;
}

int CVpnProcessStarter::Kill() {
    std::lock_guard<std::mutex> lock(m_p->lock);
    if (m_p->killer.pidfd < 0) return -ESRCH;
    return plat::SignalProcess(m_p->killer, SIGKILL);
}

bool TunnelLeftoversRemain() {
    const std::string dir = plat::ProductDir();
    if (!dir.empty()) {
        for (const char* name : {kDnsResolvStoreFile, kIpv6ConfigFile, "route_china_add.txt"}) {
            if (access((dir + name).c_str(), F_OK) == 0) return true;
        }
    }
    std::vector<plat::Route> routes;
    if (plat::SystemRoutes().Dump(plat::kRouteTableMain, &routes) == 0) {
        for (const plat::Route& r : routes)
            if (r.protocol == VELMIO_ROUTE_PROTOCOL) return true;
    }
    return false;
}
