// The process side of CVpnMain: start, parent watch, login result, timer,
// address changes and the ordered shutdown (see VpnMain.h).
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kxLib/kxAddr.h"
#include "kxLib/kxJson.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxMemPool.h"
#include "kxLib/kxText.h"
#include "plat/fd.h"
#include "plat/process.h"
#include "plat/socket.h"
#include "tunnel/DnsTrans.h"
#include "tunnel/VpnConnectionS.h"
#include "tunnel/VpnMain.h"
#include "tunnel/VpnRelayCore.h"

std::atomic<CVpnMain*> CVpnMain::m_pInstance{nullptr};

namespace {

// How long the shutdown waits for each thread it has woken.
constexpr uint32_t kThreadStopMs = 2000;

}  // namespace

void CKxNetwordChangeIns::OnIpChange() {
    m_pMain->OnIpChange();
}

CVpnMain::~CVpnMain() {
    StopThreads();
    CKxMemPool::FreeMemList(m_listMemTunsRead);
    CVpnMain* self = this;
    m_pInstance.compare_exchange_strong(self, nullptr);
    if (m_fdWake >= 0) plat::CloseFd(m_fdWake);
}

void CVpnMain::StopThreads() {
    m_watcher.Stop();
    m_watcher.WaitOrTerminate(kThreadStopMs);
    if (m_fdWake >= 0) plat::Wake(m_fdWake);
    WaitOrTerminate(kThreadStopMs);
}

void CVpnMain::SetClock(std::function<int64_t()> fnClock) {
    m_fnClock = std::move(fnClock);
}

void CVpnMain::AttachRelay(CVpnConnectionS* pSet, CVpnRelayCore* pCore) {
    m_pSet = pSet;
    m_pCore = pCore;
    if (!pCore) return;
    pCore->fnFlowReport = [this](uint64_t llDown, uint64_t llUp, uint64_t llAvgDown, uint64_t llAvgUp) {
        // Four little-endian u64: down total, up total, down and up averages.
        uint8_t rec[32];
        const uint64_t v[4] = {llDown, llUp, llAvgDown, llAvgUp};
        for (int i = 0; i < 4; ++i)
            for (int b = 0; b < 8; ++b) rec[i * 8 + b] = static_cast<uint8_t>(v[i] >> (8 * b));
        m_pHost->SendToMain(kCmdVpnTraffic, rec, sizeof rec);
    };
    pCore->fnDnsExpiry = [this] { m_pHost->OnDnsExpiry(); };
    pCore->fnReorderFlush = [this] { FlushReorder(); };
}

bool CVpnMain::Open() {
    m_pHost->SetRunStage(kStageVpnMain);
    srand(static_cast<unsigned>(time(nullptr)) * static_cast<unsigned>(plat::CurrentPid()));
    m_pInstance = this;
    m_pHost->CreateEngine();
    if (!m_pHost->CreateCmdWindow()) {
        KXLOG("the tunnel's command window cannot be made");
        return false;
    }
    if (m_fdWake < 0 && plat::OpenWake(&m_fdWake) != 0) m_fdWake = -1;
    Start();
    m_nPacketSeq = 0;
    SetVpnConfig(kVpnConfigDefault);
    m_bDisabelWin10Dns = 0;
    m_bDrivertMode = 1;
    m_bSmart = 0;
    return true;
}

void CVpnMain::OnThread() {
    if (m_pHost->SendToMain(kCmdVpnReady, nullptr, 0)) {
        // Delivered: wait for the main process to end (or for the shutdown).
        plat::Process parent;
        const int pid = m_pHost->MainPid();
        if (pid > 0 && plat::OpenProcess(pid, &parent) == 0) {
            const int fds[2] = {parent.pidfd, m_fdWake};
            plat::WaitAnyReadable(fds, 2, -1);
            plat::ReleaseProcess(&parent);
        } else {
            KXLOG("the main process %d cannot be watched", pid);
        }
    }
    if (IsQuitting()) return;
    KXLOG("parent process is quit.............. ");
    if (!m_pHost->PostQuit()) KXWNDLOG(u"CVpnMain::OnThread%s the loop is gone", GetWndLogPrefix().c_str());
}

bool CVpnMain::IsQuitting() const {
    return GetGlobalThreadQuit().IsQuit() || m_bStopping.load();
}

void CVpnMain::DisConnect(int32_t flag) {
    m_pHost->DisConnect(flag);
}

void CVpnMain::ReportTunOpenError() {
    m_pHost->SendToMain(kCmdVpnTunError, nullptr, 0);
}

void CVpnMain::OnLoginOk(const CKxStringA& strSession, const CKxStringA& strConfig, uint32_t nIp,
                         uint32_t nDns1, uint32_t nDns2) {
    m_pHost->SetRunStage(kStageLoginOk);
    bool bNewSession;
    {
        CAutoLock lock(this);
        bNewSession = m_strSession != strSession;
        m_strSession = strSession;
    }
    if (bNewSession) {
        // The relay numbers a new session's packets from 0 again: what waits
        // for a gap of the old numbering goes out now.
        std::list<CKxMemBuffer*> listOut;
        CAutoLock lock(&m_orderQueue);
        m_orderQueue.Reset(listOut);
        WritePacketsToTun(listOut);
    }
    if (nIp != 0) {
        const uint32_t nPeer = htonl(ntohl(nIp) - 1);
        if (!m_pTun) {
            KXLOG("no tunnel device: the tunnel address %s is not applied", IpToString(nIp).c_str());
        } else if (m_pTun->IsDeviceRunning()) {
            m_pHost->SetRunStage(kStageDeviceReconfig);
            m_pTun->SetIpConfig(nIp, nPeer);
            m_pTun->SetDhcpDNS(nDns1, nDns2);
            m_pHost->SetRunStage(kStageDeviceReconfigured);
        } else {
            m_pHost->SetRunStage(kStageDeviceStart);
            m_pTun->Start(this, nIp, nPeer, nDns1, nDns2, 1);
            m_pHost->SetRunStage(kStageDeviceStarted);
        }
        m_pHost->SetRunStage(kStageDnsCaptureCheck);
        if (m_bDisabelWin10Dns == 1 && m_bDrivertMode == 0) {
            m_pHost->SetRunStage(kStageDnsCapture);
            m_pHost->StartDnsCapture(nIp);
        }
        if (m_bSmart == 1) {
            m_pHost->SetRunStage(kStageRegionRoutes);
            m_pHost->WriteChinaRoute();
        }
        m_pHost->SetRunStage(kStageLoginSettings);
        if (!strConfig.IsEmpty()) {
            CJsonDoc doc;
            if (doc.Parse(strConfig.c_str())) {
                const Json::Value& vpn = doc.GetMember("vpn");
                if (vpn.isString() && !vpn.asString().empty()) {
                    CAutoLock lock(this);
                    SetVpnConfig(vpn.asString().c_str());
                }
            }
        }
        m_nPacketSeq = 0;
        if (m_pSet && m_pSet->CountLoginConnections() > GetDirectionConnection())
            m_pSet->CloseAllConnections();
    }
    m_pHost->SetRunStage(kStageLoginReported);
    m_pHost->SendToMain(kCmdVpnConnected, nullptr, 0);
    int32_t nId;
    {
        CAutoLock lock(this);
        nId = m_pCurNodeLogin.nId;
    }
    const CKxStringA id = CKxStringA::FromInt(nId);
    m_pHost->SendToMain(kCmdVpnNode, id.c_str(), id.GetLength() + 1);
    m_pHost->SetRunStage(kStageWatcher);
    if (!m_watcher.IsRunning() && !IsQuitting()) m_watcher.Start();
}

void CVpnMain::OnTimer() {
    if (m_pCore) m_pCore->OnTimer(m_fnClock ? m_fnClock() : NowMs());
}

void CVpnMain::OnIpChange() {
    KXLOG("OnIpChange() **************************************************");
    if (m_pSet) m_pSet->CloseAllConnections();
    if (m_pTun) m_pTun->OnIpChange();
    if (CDnsTrans* pDns = CDnsTrans::IfCreated()) pDns->RequestRefresh();
    CAutoLock lock(this);
    ResetNodeErrors();
}

void CVpnMain::runMessageLoop() {
    KXLOG("\r\n\r\nBegin to vpn *****************************************************\r\n");
    m_pHost->RunLoop([this] { OnTimer(); });
    Shutdown();
}

void CVpnMain::Shutdown() {
    int n = 0;
    auto step = [&](const char* tail) {
        CKxStringA line;
        line.Format("quit to vpn %d.%s", n++, tail);
        m_pHost->ShutdownLog(line.c_str());
    };
    m_pHost->SetRunStage(kStageQuit);
    m_bStopping = true;
    GetGlobalThreadQuit().SetQuit();
    step("");
    // The watcher and the parent watch are woken, then joined; a thread
    // still running after the limit is logged and left, never killed.
    m_watcher.Stop();
    m_watcher.WaitOrTerminate(kThreadStopMs);
    m_pHost->SetRunStage(kStageQuitWatcher);
    step("");
    m_pHost->DestroyCmdWindow();
    step("");
    if (m_fdWake >= 0) plat::Wake(m_fdWake);
    WaitOrTerminate(kThreadStopMs);
    m_pHost->SetRunStage(kStageQuitParentWatch);
    step("");
    m_pHost->DestroyEngine();
    step("\r\n\r\n\r\n");
    m_pHost->SetRunStage(kStageQuitRoutes);
    if (m_bSmart == 1 && m_bDrivertMode == 0) {
        m_pHost->SetRunStage(kStageQuitDeleteRoutes);
        m_pHost->DeleteChinaRoute();
        m_pHost->SetRunStage(kStageQuitRoutesDeleted);
    }
    if (m_pTun) m_pTun->CloseTun();
    // Its rules outlive the process unless the capture removes them.
    m_pHost->StopDnsCapture();
    step("");
    m_pHost->ResetDnsSettings();
}
