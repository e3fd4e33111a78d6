// The relay connection set: logins, sessions, failures, the send choice and
// the traffic figures (see VpnConnectionS.h).
#include "tunnel/VpnConnectionS.h"

#include <cstring>

#include "kxLib/kxAddr.h"
#include "kxLib/kxIocp.h"
#include "kxLib/kxJson.h"
#include "kxLib/kxLog.h"
#include "proto/proSession.h"

namespace {

// Room of the first command's buffer before it grows.
constexpr size_t kFirstCommandRoom = 128;
// Bytes counted up for the frame around the first command's payload.
constexpr uint64_t kFirstCommandOverhead = 64;

// The config JSON of a login answer with its "vpn" settings brought into
// working ranges; any other text passes as it is.
CKxStringA ClampConfig(const CKxStringA& strConfig) {
    if (strConfig.IsEmpty()) return strConfig;
    CJsonDoc doc;
    if (!doc.Parse(strConfig.c_str()) || !doc.GetRoot().isObject()) return strConfig;
    const Json::Value& vpn = doc.GetMember("vpn");
    if (!vpn.isString() || vpn.asString().empty()) return strConfig;
    Json::Value root = doc.GetRoot();
    root["vpn"] = VpnClampRelaySettings(vpn.asString().c_str()).c_str();
    std::string s = Json::FastWriter().write(root);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return CKxStringA(s.c_str());
}

}  // namespace

CVpnConnectionS* CVpnConnectionS::GetInstance() {
    static CVpnConnectionS* s_pInstance = new CVpnConnectionS();
    return s_pInstance;
}

CVpnConnectionS::CVpnConnectionS() {
    m_winDown.SetCapacity(kStatWindow);
    m_winUp.SetCapacity(kStatWindow);
}

CVpnConnectionS::~CVpnConnectionS() {
    // Connections still open call back into the set: close them first.
    CloseAllConnections();
}

CKxAutoReleaseT<CKxRef> CVpnConnectionS::HoldHostRoute(uint32_t nIp) {
    return m_pRoutes ? m_pRoutes->HoldHostRoute(nIp) : CKxAutoReleaseT<CKxRef>();
}

void CVpnConnectionS::SetClock(std::function<int64_t()> fnClock) {
    m_fnClock = std::move(fnClock);
}

int64_t CVpnConnectionS::Now() const {
    return m_fnClock ? m_fnClock() : CKxIocp::m_llTimeCur.load();
}

void CVpnConnectionS::OpenConnection(CNodeRecord* pNode, bool bLogin) {
    Holder conn(new CVpnConnection(this, pNode));
    if (bLogin) conn->SetLoginConnection(true);
    // In the map before the connect starts: its outcome may come at once, on
    // a worker, and must find the connection there.
    AddTcpConnection(conn.Get());
    sockaddr_in addr{};
    SetSockAddrHost(&addr, pNode->strIp.c_str(), static_cast<uint16_t>(pNode->strPort.ToInt()));
    if (!conn->Connect(addr, 0)) {
        KXLOG("connect to %s:%s could not start", pNode->strIp.c_str(), pNode->strPort.c_str());
        conn->OnError();
    }
}

void CVpnConnectionS::StartLogin() {
    if (!m_pCore) return;
    int32_t nTries;
    {
        CAutoLock lock(this);
        nTries = m_nLoginTries++;
    }
    CNodeRecord* pNode = nTries < kLoginTries ? m_pCore->GetCurConnectNode(nTries) : nullptr;
    if (!pNode || !pNode->HasAddress()) {
        KXLOG("login tries %d used up on this node: choose another", static_cast<int>(nTries));
        m_pCore->GetConnectNode();
        return;
    }
    const CNodeRecord login = m_pCore->GetLoginNode();
    const bool bLogin = SameAddress(*pNode, login);
    if (bLogin) {
        CAutoLock lock(this);
        ++m_nLoginConnections;
    }
    KXLOG("start login [%d] %s:%s %s", pNode->nId, pNode->strIp.c_str(), pNode->strPort.c_str(),
          pNode->strName.c_str());
    OpenConnection(pNode, bLogin);
}

void CVpnConnectionS::StartSession() {
    if (!m_pCore) return;
    const VpnRelaySettings settings = m_pCore->GetRelaySettings();
    int32_t nLoginConnections;
    {
        CAutoLock lock(this);
        nLoginConnections = m_nLoginConnections;
    }
    CNodeRecord* pNode = nLoginConnections < settings.nDirectionConnection ? m_pCore->GetCurConnectNode(0)
                                                                           : m_pCore->GetTransferNode();
    if (!pNode || !pNode->HasAddress()) return;
    KXLOG("start session [%d] %s:%s %s ", pNode->nId, pNode->strIp.c_str(), pNode->strPort.c_str(),
          pNode->strName.c_str());
    const CNodeRecord login = m_pCore->GetLoginNode();
    const bool bLogin = SameAddress(*pNode, login);
    if (bLogin) {
        CAutoLock lock(this);
        ++m_nLoginConnections;
    }
    OpenConnection(pNode, bLogin);
}

void CVpnConnectionS::AddTcpConnection(CVpnConnection* pConn) {
    CAutoLock lock(this);
    CNodeRecord* pNode = pConn->GetNode();
    pNode->bInUse = 1;
    m_mapConnections[pConn] = Holder(pConn);
    KXLOG("===+++++++===AddTcpConnection %p %s [%d]%s:%d  ", static_cast<void*>(pConn),
          pNode->strName.c_str(), pNode->nId, pNode->strIp.c_str(), pNode->strPort.ToInt());
}

int CVpnConnectionS::DelConnection(CVpnConnection* pConn, CNodeRecord* pNode) {
    bool bStartLogin = false;
    if (!RemoveConnection(pConn, pNode, &bStartLogin)) return 0;
    if (bStartLogin) StartLogin();
    return 1;
}

int CVpnConnectionS::RemoveConnection(CVpnConnection* pConn, CNodeRecord* pNode, bool* pbStartLogin) {
    *pbStartLogin = false;
    KXLOG("===-------===DelConnection %p %s [%d]%s:%d  ", static_cast<void*>(pConn), pNode->strName.c_str(),
          pNode->nId, pNode->strIp.c_str(), pNode->strPort.ToInt());
    Holder keep;
    size_t nLeft;
    bool bRefusalPending;
    {
        CAutoLock lock(this);
        // Out of the send list in any case: a connection dropped by a reset
        // must not stay there either.
        for (auto it = m_vtSend.begin(); it != m_vtSend.end(); ++it) {
            if (it->Get() == pConn) {
                m_vtSend.erase(it);
                break;
            }
        }
        if (m_connCurrentData.Get() == pConn) m_connCurrentData = Holder();
        auto it = m_mapConnections.find(pConn);
        if (it == m_mapConnections.end()) return 0;
        // Only a connection the set still holds gives its node back: the node
        // of one dropped by a reset may serve a newer connection by now.
        pNode->bInUse = 0;
        // The last holder goes after the lock is left.
        keep = it->second;
        m_mapConnections.erase(it);
        if (pConn->IsLoginConnection()) --m_nLoginConnections;
        nLeft = m_mapConnections.size();
        bRefusalPending = m_bRefusalPending;
    }
    // After a refusal the next tick chooses another node; no retry here.
    *pbStartLogin = nLeft == 0 && !bRefusalPending && m_pCore && m_pCore->GetSession().IsEmpty();
    return 1;
}

void CVpnConnectionS::OnConnected(CVpnConnection* pConn, CNodeRecord* pNode) {
    if (!m_pCore) return;
    const CKxStringA strSession = m_pCore->GetSession();
    const VpnLoginFields fields = strSession.IsEmpty() ? m_pCore->GetLoginFields() : VpnLoginFields();
    const bool bTransfer = pNode->bTransfer != 0;
    const CKxStringA strLoginNode = bTransfer ? m_pCore->GetLoginNodeAddress() : CKxStringA();
    VpnFirstCommand cmd = VpnBuildFirstCommand(bTransfer, strLoginNode, strSession, fields);
    if (cmd.vtPayload.capacity() < kFirstCommandRoom) cmd.vtPayload.reserve(kFirstCommandRoom);
    const int nLen = static_cast<int>(cmd.vtPayload.size());
    if (strSession.IsEmpty()) {
        // The login strings are the user's: only their lengths are logged,
        // and nothing of the password.
        KXLOG(
            "OnConnected %p %s send cmd(%d) user(%d) connect_data(%d) rang(%d) profession(%d) node_id(%d) "
            "buf len: %d ",
            static_cast<void*>(pConn), pNode->strName.c_str(), static_cast<int>(cmd.nCmd),
            fields.strUser.GetLength(), fields.strConnectData.GetLength(), fields.strRang.GetLength(),
            fields.strProfession.GetLength(), fields.strNodeId.GetLength(), nLen);
    } else {
        KXLOG("OnConnected %p %s send cmd(%d) session(%s) buf len: %d ", static_cast<void*>(pConn),
              pNode->strName.c_str(), static_cast<int>(cmd.nCmd), VpnSecretTag(strSession).c_str(), nLen);
    }
    pConn->SendCmd(cmd.nCmd, cmd.vtPayload.data(), nLen, true);
    AddFlow(0, static_cast<uint64_t>(nLen) + kFirstCommandOverhead);
}

void CVpnConnectionS::OnCmd(CVpnConnection* pConn, uint8_t nCmd, BUF* pPayload) {
    uint8_t nResult = VPN_RESULT_MISSING;
    if (BUF_Read(pPayload, &nResult, 1)) nResult = VPN_RESULT_MISSING;
    KXLOG("%s Recv cmd:%d byResult:%d ", pConn->GetNode()->strName.c_str(), static_cast<int>(nCmd),
          static_cast<int>(nResult));
    if (nCmd != VPN_CMD_LOGIN || !m_pCore) return;
    bool bFailed = nResult != 0;
    if (!bFailed && m_pCore->GetSession().IsEmpty()) {
        VpnLoginAnswer answer;
        if (VpnReadLoginAnswer(pPayload, &answer)) {
            const CKxStringA strConfig = ClampConfig(answer.strConfig);
            KXLOG("login ok. session:%s config:%s ip:%s dns1:%s dns2:%s ",
                  VpnSecretTag(answer.strSession).c_str(), strConfig.c_str(), IpToString(answer.nIp).c_str(),
                  IpToString(answer.nDns1).c_str(), IpToString(answer.nDns2).c_str());
            m_pCore->OnLoginOk(answer.strSession, strConfig, answer.nIp, answer.nDns1, answer.nDns2);
        } else {
            // An answer whose fields cannot be read whole is a bad reply, not
            // a login with an empty session and addresses from stray bytes.
            KXLOG("%s login answer unreadable (%d bytes): counted as refused",
                  pConn->GetNode()->strName.c_str(), BUF_Len(pPayload));
            bFailed = true;
        }
    }
    if (bFailed) {
        // Another node is chosen on the next tick (OnTimer). The refused
        // connection ends now and counts as its node's failure, so that
        // choice moves on instead of coming back to a relay that refuses.
        // Nothing that came behind the answer is read.
        {
            CAutoLock lock(this);
            m_bRefusalPending = true;
        }
        pConn->OnError();
        return;
    }
    {
        CAutoLock lock(this);
        // Only a connection the set still holds may carry data (the login
        // answer may have closed everything).
        if (!m_mapConnections.count(pConn)) return;
        m_vtSend.push_back(Holder(pConn));
    }
    // Data mode only now: frames that came with the answer are handled once
    // the login (session, settings, addresses) has been applied.
    pConn->SetCmdRecv(0, 0);
}

void CVpnConnectionS::SetConnectError(CVpnConnection* pConn, uint64_t llDown, uint64_t llUp, int64_t llAgeSec,
                                      uint32_t nType, CNodeRecord* pNode) {
    KXLOG("===!!**!!===SetConnectError %p %s [%d]%s:%d time:%d down:%s up:%s, ErrorType:%s",
          static_cast<void*>(pConn), pNode->strName.c_str(), pNode->nId, pNode->strIp.c_str(),
          pNode->strPort.ToInt(), static_cast<int>(llAgeSec),
          CKxStringA::FromInt64(static_cast<int64_t>(llDown)).c_str(),
          CKxStringA::FromInt64(static_cast<int64_t>(llUp)).c_str(), VpnErrorTypeName(nType).c_str());
    CAutoLock lock(this);
    pNode->nErrorCount += VpnErrorWeight(nType, llAgeSec);
}

void CVpnConnectionS::OnTimer(int64_t llNow) {
    bool bRefused;
    {
        CAutoLock lock(this);
        bRefused = m_bRefusalPending;
        m_bRefusalPending = false;
    }
    if (bRefused && m_pCore) m_pCore->OnLoginFail();
    for (Holder& conn : GetConnections()) conn->CheckTimeOut(llNow);
}

void CVpnConnectionS::CloseAllConnections() {
    std::vector<Holder> vt = GetConnections();
    for (Holder& conn : vt) {
        {
            CAutoLock lock(this);
            conn->GetNode()->bInUse = 0;
        }
        conn->CloseSocket();
    }
    ResetConnectData();
}

void CVpnConnectionS::ResetConnectData() {
    KXLOG("========================****ResetConnectData*****======================================\r\n");
    std::map<CVpnConnection*, Holder> mapOld;
    std::vector<Holder> vtOld;
    Holder current;
    {
        CAutoLock lock(this);
        m_nSendCursor = 0;
        m_nLoginTries = 0;
        m_nLoginConnections = 0;
        m_bRefusalPending = false;
        mapOld.swap(m_mapConnections);
        vtOld.swap(m_vtSend);
        current = m_connCurrentData;
        m_connCurrentData = Holder();
        // A closed connection reports no error, so nothing else would give
        // its node back to the transfer choice.
        for (auto& [pConn, holder] : mapOld) pConn->GetNode()->bInUse = 0;
        for (auto& [pConn, holder] : mapOld) holder->CloseSocket();
    }
}

void CVpnConnectionS::Logout() {
    std::vector<Holder> vt = GetSendList();
    for (Holder& conn : vt) {
        if (conn->IsClosed()) continue;
        KXLOG("logout on %s", conn->GetNode()->strName.c_str());
        conn->SendVpnData(VPN_TYPE_LOGOUT, VPN_LOGOUT_TEXT, static_cast<int>(strlen(VPN_LOGOUT_TEXT)), true);
        return;
    }
}

int CVpnConnectionS::CountLoginConnections() {
    CAutoLock lock(this);
    int n = 0;
    for (auto& [pConn, holder] : m_mapConnections) {
        if (pConn->IsLoginConnection()) ++n;
    }
    return n;
}

int CVpnConnectionS::GetConnectionCount() {
    CAutoLock lock(this);
    return static_cast<int>(m_mapConnections.size());
}

CVpnConnectionS::Holder CVpnConnectionS::GetSendConnection() {
    const int32_t nType = m_pCore ? m_pCore->GetRelaySettings().nType : VPN_SEND_LOGIN_FIRST;
    const int64_t llNow = Now();
    CAutoLock lock(this);
    // A connection that closed since it was accepted can carry nothing.
    for (auto it = m_vtSend.begin(); it != m_vtSend.end();) {
        if ((*it)->IsClosed())
            it = m_vtSend.erase(it);
        else
            ++it;
    }
    if (m_vtSend.empty()) return Holder();
    if (m_vtSend.size() == 1) return m_vtSend[0];
    if (nType == VPN_SEND_FOLLOW_DATA && m_connCurrentData && m_connCurrentData->IsConnected())
        return m_connCurrentData;
    std::vector<VpnSendCandidate> vtCand(m_vtSend.size());
    for (size_t i = 0; i < m_vtSend.size(); ++i) {
        vtCand[i].bBusy = m_vtSend[i]->IsBusy(llNow);
        vtCand[i].bLogin = m_vtSend[i]->IsLoginConnection();
    }
    const int k = VpnChooseSend(nType, vtCand, &m_nSendCursor);
    return k >= 0 ? m_vtSend[k] : Holder();
}

void CVpnConnectionS::SetCurrentDataConnection(CVpnConnection* pConn) {
    CAutoLock lock(this);
    if (m_connCurrentData.Get() != pConn) m_connCurrentData = Holder(pConn);
}

void CVpnConnectionS::AddFlow(uint64_t llDown, uint64_t llUp) {
    CAutoLock lock(this);
    m_llCurDown += llDown;
    m_llCurUp += llUp;
}

void CVpnConnectionS::FlowReport(uint64_t* pTotalDown, uint64_t* pTotalUp, uint64_t* pAvgDown,
                                 uint64_t* pAvgUp) {
    CAutoLock lock(this);
    m_llTotalDown += m_llCurDown;
    m_llTotalUp += m_llCurUp;
    m_winDown.Add(static_cast<uint32_t>(m_llCurDown));
    m_winUp.Add(static_cast<uint32_t>(m_llCurUp));
    *pTotalDown = m_llTotalDown;
    *pTotalUp = m_llTotalUp;
    *pAvgDown = m_winDown.GetAverage();
    *pAvgUp = m_winUp.GetAverage();
    m_llCurDown = 0;
    m_llCurUp = 0;
}

bool CVpnConnectionS::IsRelaySilent(int64_t llNow, int32_t nTimeoutMs) const {
    const int64_t llLast = m_llLastDecode.load();
    if (llNow <= llLast || llNow - llLast <= nTimeoutMs) return false;
    KXLOG(
        "DisConnect for CKxIocp::m_llTimeCur - g_llLastTimeDeocder (%d) > m_nTimeoutMsDisconect(%d)  "
        "...................................................................",
        static_cast<int>(llNow - llLast), static_cast<int>(nTimeoutMs));
    return true;
}

std::vector<CVpnConnectionS::Holder> CVpnConnectionS::GetSendList() {
    CAutoLock lock(this);
    return m_vtSend;
}

std::vector<CVpnConnectionS::Holder> CVpnConnectionS::GetConnections() {
    CAutoLock lock(this);
    std::vector<Holder> vt;
    vt.reserve(m_mapConnections.size());
    for (auto& [pConn, holder] : m_mapConnections) vt.push_back(holder);
    return vt;
}

int32_t CVpnConnectionS::GetLoginTries() {
    CAutoLock lock(this);
    return m_nLoginTries;
}
