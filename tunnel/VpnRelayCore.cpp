// The relay connections' view of CVpnMain, and the relay part of its timer
// (see VpnRelayCore.h).
#include "tunnel/VpnRelayCore.h"

#include "kxLib/kxAddr.h"
#include "kxLib/kxJson.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxMemPool.h"
#include "tunnel/VpnConnectionS.h"
#include "tunnel/VpnMain.h"

namespace {

// The traffic report runs on every 4th tick of the 250 ms timer, the DNS
// relay's expiry on every 15th.
constexpr int32_t kFlowReportTicks = 4;
constexpr int32_t kDnsExpiryTicks = 15;

}  // namespace

CVpnRelayCore::CVpnRelayCore(CVpnMain* pMain, CVpnConnectionS* pSet) : m_pMain(pMain), m_pSet(pSet) {
    pMain->AttachRelay(pSet, this);
}

CNodeRecord* CVpnRelayCore::GetCurConnectNode(int32_t nTries) {
    CAutoLock lock(m_pMain);
    return m_pMain->GetCurConnectNode(nTries);
}

CNodeRecord* CVpnRelayCore::GetTransferNode() {
    CAutoLock lock(m_pMain);
    return m_pMain->GetTransferNode();
}

uint32_t CVpnRelayCore::GetConnectNode() {
    const uint32_t r = m_pMain->GetConnectNode();
    // 0: no node qualifies and the tunnel has been ended.
    m_bEnded = r == 0;
    return r;
}

CNodeRecord CVpnRelayCore::GetLoginNode() {
    CAutoLock lock(m_pMain);
    return m_pMain->m_pCurNodeLogin;
}

CKxStringA CVpnRelayCore::GetLoginNodeAddress() {
    CAutoLock lock(m_pMain);
    return SockAddrToString(m_pMain->m_addrNodeLogin);
}

CKxStringA CVpnRelayCore::GetSession() {
    CAutoLock lock(&m_lock);
    return m_strSession;
}

VpnLoginFields CVpnRelayCore::GetLoginFields() {
    CAutoLock lock(m_pMain);
    VpnLoginFields f;
    f.strUser = m_pMain->m_strUser;
    f.strPass = m_pMain->m_strPass;
    f.strConnectData = m_pMain->m_strConnectData;
    f.strRang = m_pMain->m_strRang;
    f.strProfession = m_pMain->m_strProfession;
    f.strNodeId = m_pMain->m_strNodeId;
    return f;
}

VpnRelaySettings CVpnRelayCore::GetRelaySettings() {
    CAutoLock lock(m_pMain);
    VpnRelaySettings s;
    s.nMaxConnection = m_pMain->MaxConnection;
    s.nDirectionConnection = m_pMain->DirectionConnection;
    s.nIntervalCheckDelayMs = m_pMain->IntervalCheckDelayMs;
    s.nTimeOut = m_pMain->time_out;
    s.nType = m_pMain->type;
    s.nTimeoutMsDisconnect = m_pMain->m_nTimeoutMsDisconect;
    return s;
}

void CVpnRelayCore::OnLoginOk(const CKxStringA& strSession, const CKxStringA& strConfig, uint32_t nIp,
                              uint32_t nDns1, uint32_t nDns2) {
    {
        CAutoLock lock(&m_lock);
        m_strSession = strSession;
        m_nTick = 0;
    }
    m_pMain->OnLoginOk(strSession, strConfig, nIp, nDns1, nDns2);
    if (fnLoginOk) fnLoginOk(strSession, nIp, nDns1, nDns2);
}

void CVpnRelayCore::OnLoginFail() {
    GetConnectNode();
}

void CVpnRelayCore::DisConnect(int32_t nFlag) {
    m_bEnded = true;
    m_pMain->DisConnect(nFlag);
}

void CVpnRelayCore::OnRecvVpnData(std::list<CKxMemBuffer*>& listBlocks) {
    if (fnRecvData)
        fnRecvData(listBlocks);
    else
        m_pMain->OnRecvVpnData(listBlocks);
    CKxMemPool::FreeMemList(listBlocks);
}

void CVpnRelayCore::OnTimer(int64_t llNow) {
    m_pSet->OnTimer(llNow);
    if (fnReorderFlush) fnReorderFlush();
    // A refusal handled by this tick may have ended the tunnel: then
    // nothing more is opened.
    if (m_bEnded || GetSession().IsEmpty()) return;

    int32_t nTick;
    {
        CAutoLock lock(&m_lock);
        nTick = m_nTick++;
    }
    if (nTick % kFlowReportTicks == 0) {
        uint64_t a, b, c, d;
        m_pSet->FlowReport(&a, &b, &c, &d);
        if (fnFlowReport) fnFlowReport(a, b, c, d);
    }
    if ((nTick + 1) % kDnsExpiryTicks == 0 && fnDnsExpiry) fnDnsExpiry();

    const VpnRelaySettings settings = GetRelaySettings();
    for (int n = m_pSet->GetConnectionCount(); n < settings.nMaxConnection; ++n) m_pSet->StartSession();
    if (m_pSet->GetConnectionCount() < settings.nMaxConnection) {
        CAutoLock lock(m_pMain);
        m_pMain->ResetNodeErrors();
    }
    if (m_pSet->IsRelaySilent(llNow, settings.nTimeoutMsDisconnect)) DisConnect(1);
}
