// One relay connection: first command, delay tests, watchdog and failure
// reports (see VpnConnection.h).
#include "tunnel/VpnConnection.h"

#include <ctime>
#include <cstdio>
#include <cstring>

#include "kxLib/kxAddr.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxMemPool.h"
#include "plat/pktqueue.h"
#include "tunnel/VpnConnectionS.h"
#include "tunnel/VpnRelayProto.h"

namespace {

// Milliseconds from 1601-01-01 to 2000-01-01, plus the library clock's 8 hours.
constexpr int64_t kMs1601To2000 = (11644473600LL + 946684800LL) * 1000LL + 28800000LL;

uint32_t ReadLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t Stamp() {
    const uint32_t t = static_cast<uint32_t>(time(nullptr));
    return t ? t : 1;  // 0 means "no test outstanding"
}

}  // namespace

uint32_t VpnSeconds2000(int64_t llMs) {
    const int64_t s = (llMs - kMs1601To2000) / 1000;
    return s > 0 ? static_cast<uint32_t>(s) : 1;
}

CVpnConnection::CVpnConnection(CVpnConnectionS* pSet, CNodeRecord* pNode) : m_pSet(pSet), m_pNode(pNode) {
    m_nCreated = VpnSeconds2000(pSet->Now());
    // The packet-filter device lets marked packets pass: a relay connection
    // never enters the tunnel it carries.
    SetSocketMark(plat::kPacketMark);
    KXLOG("begin one$$$$$$$$$$$$$$$$$$$$$ %p", static_cast<void*>(this));
}

CVpnConnection::~CVpnConnection() {
    KXLOG("end one$$$$$$-----$$$$$$$$$ %p", static_cast<void*>(this));
}

void CVpnConnection::CloseSocket() {
    KXLOG("CloseSocket %s   ", m_pNode->strName.c_str());
    CProtoTcpNode::CloseSocket();
}

bool CVpnConnection::OnRecv(CKxMemBuffer* pBuffer) {
    const uint64_t n = static_cast<uint64_t>(pBuffer->GetSize());
    m_llBytesDown += n;
    m_pSet->AddFlow(n, 0);
    return CProtoTcpNode::OnRecv(pBuffer);
}

int CVpnConnection::OnConnect() {
    m_pSet->OnConnected(this, m_pNode);
    return 0;
}

void CVpnConnection::OnError() {
    KXLOG("***!!****OnError %s", m_pNode->strName.c_str());
    const bool bPending = IsConnecting();
    CloseSocket();
    // The holder keeps this object alive while the set lets it go.
    CKxAutoReleaseT<CVpnConnection> self(this);
    bool bStartLogin = false;
    if (!m_pSet->RemoveConnection(this, m_pNode, &bStartLogin)) return;
    ReportError(bPending ? CONNECT_ERROR_TYPE_CONNECT_FALSE : CONNECT_ERROR_TYPE_DISCONNECT, m_pSet->Now());
    // The next try comes after the score, so that it does not go back to the
    // node that just failed.
    if (bStartLogin) m_pSet->StartLogin();
}

bool CVpnConnection::ReportError(uint32_t nType, int64_t llNow) {
    const uint32_t nCreated = m_nCreated.exchange(0);
    if (nCreated == 0) return false;
    const int64_t llAge = static_cast<int64_t>(VpnSeconds2000(llNow)) - nCreated;
    m_pSet->SetConnectError(this, m_llBytesDown.load(), m_llBytesUp.load(), llAge, nType, m_pNode);
    return true;
}

void CVpnConnection::OnCmd(uint8_t nCmd, BUF* pPayload) {
    const int64_t llNow = m_pSet->Now();
    m_llLastCmdTime = llNow;
    m_pSet->SetLastDecodeTime(llNow);
    m_pSet->OnCmd(this, nCmd, pPayload);
}

bool CVpnConnection::OnVpn(uint8_t nType, CKxMemBuffer* pBlock) {
    const int64_t llNow = m_pSet->Now();
    m_pSet->SetLastDecodeTime(llNow);
    if (nType == VPN_TYPE_CONTROL) {
        // Five u32; a short frame reads its missing values as 0.
        unsigned char raw[20] = {};
        const int nAvail = pBlock->GetSize() - pBlock->GetPos();
        if (nAvail > 0) memcpy(raw, pBlock->GetCurPtr(), nAvail < 20 ? nAvail : 20);
        uint32_t v[5];
        for (int i = 0; i < 5; ++i) v[i] = ReadLe32(raw + 4 * i);
        OnControl(v, llNow);
    } else if (nType == VPN_TYPE_LOGOUT) {
        KXLOG("relay %s ends the session", m_pNode->strName.c_str());
        if (IVpnRelayCore* pCore = m_pSet->GetCore()) pCore->DisConnect(0);
    }
    return false;
}

void CVpnConnection::OnControl(const uint32_t v[5], int64_t llNow) {
    KXLOG("VPN_TYPE_CONTROL %s  type:%d ", m_pNode->strName.c_str(), static_cast<int>(v[0]));
    switch (v[0]) {
        case VPN_CODE_RELAY_TEST:
        case VPN_CODE_OWN_TEST_ECHO:
            m_llTestTime = llNow;
            SendVpnControl(v[0] + 1, v[1], v[2], static_cast<uint32_t>(time(nullptr)), 0);
            m_llLastCmdTime = llNow;
            break;
        case VPN_CODE_RELAY_TEST_END:
        case VPN_CODE_OWN_TEST_END: {
            m_llLastCmdTime = llNow;
            const uint32_t nStamp = m_nTestStamp.load();
            if (nStamp == 0 || v[1] != nStamp) break;
            const int64_t llTestTime = m_llTestTime.load();
            const int64_t llDelay1 = llNow - llTestTime;
            const int64_t llDelay2 = llTestTime - m_llTestSendTime.load();
            KXLOG("@@@==----==@@ %s delay 1:%d delay2:%d ", m_pNode->strName.c_str(),
                  static_cast<int>(llDelay1), static_cast<int>(llDelay2));
            IVpnRelayCore* pCore = m_pSet->GetCore();
            const int32_t nTimeOut = pCore ? pCore->GetRelaySettings().nTimeOut : 0;
            const int32_t nVerdict = VpnDelayVerdict(llDelay1, llDelay2, nTimeOut);
            // A slow relay is scored, but the connection stays: this report does
            // not use up the connection's one failure report.
            if (nVerdict >= 0) {
                const int64_t llAge = static_cast<int64_t>(VpnSeconds2000(llNow)) - m_nCreated.load();
                if (m_nCreated.load() != 0)
                    m_pSet->SetConnectError(this, m_llBytesDown.load(), m_llBytesUp.load(), llAge,
                                            static_cast<uint32_t>(nVerdict), m_pNode);
            }
            m_nTestStamp = 0;
            break;
        }
        default:
            break;  // 3, 5 and 7 are the client's own codes
    }
}

void CVpnConnection::OnVpnDataList(std::list<CKxMemBuffer*>& listBlocks) {
    m_pSet->SetLastDecodeTime(m_pSet->Now());
    IVpnRelayCore* pCore = m_pSet->GetCore();
    if (pCore) pCore->OnRecvVpnData(listBlocks);
    CKxMemPool::FreeMemList(listBlocks);
    if (pCore && pCore->GetRelaySettings().nType == VPN_SEND_FOLLOW_DATA)
        m_pSet->SetCurrentDataConnection(this);
}

bool CVpnConnection::Connect(const sockaddr_in& addrRemote, uint32_t nLocalIp) {
    m_routeHost = m_pSet->HoldHostRoute(addrRemote.sin_addr.s_addr);
    return CProtoTcpNode::Connect(addrRemote, nLocalIp);
}

void CVpnConnection::CheckSendCheckDelay(int64_t llNow) {
    const int64_t llLastCmd = m_llLastCmdTime.load();
    if (llNow - llLastCmd < kTestMinIntervalMs) return;
    const uint32_t nStamp = Stamp();
    m_nTestStamp = nStamp;
    m_llTestSendTime = llNow;
    m_llTestTime = llNow;
    SendVpnControl(VPN_CODE_OWN_TEST, nStamp, 0, 0, 0);
    m_pSet->AddFlow(0, 28);
    KXLOG("send test delay for %d[%d] seconds %p %s llCur:%I64d m_llLastRecv:%I64d",
          static_cast<int>(llNow - llLastCmd), static_cast<int>(llNow - GetLastRecvTime()),
          static_cast<void*>(this), m_pNode->strName.c_str(), static_cast<long long>(llNow),
          static_cast<long long>(GetLastRecvTime()));
    m_llLastCmdTime = llNow;
}

void CVpnConnection::CheckTimeOut(int64_t llNow) {
    IVpnRelayCore* pCore = m_pSet->GetCore();
    if (!IsConnected()) {
        const int64_t d = llNow - GetLastRecvTime();
        if (d >= kAnswerTimeoutMs) OnError();
        return;
    }
    const int64_t llLastCmd = m_llLastCmdTime.load();
    const bool bWaiting = llLastCmd == 0 || !pCore || pCore->GetSession().IsEmpty();
    if (bWaiting) {
        const int64_t llSend = GetLastSendTime();
        const int64_t llRecv = GetLastRecvTime();
        const int64_t d = llNow - (llSend > llRecv ? llSend : llRecv);
        if (d >= kAnswerTimeoutMs) {
            ReportError(CONNECT_ERROR_TYPE_RESPOND_ERROR, llNow);
            OnError();
        }
        return;
    }
    const VpnRelaySettings settings = pCore->GetRelaySettings();
    const int64_t dRecv = llNow - GetLastRecvTime();
    const int64_t dCmd = llNow - llLastCmd;
    if (dRecv > settings.nIntervalCheckDelayMs || dCmd > settings.nIntervalCheckDelayMs)
        CheckSendCheckDelay(llNow);
    const uint32_t nStamp = m_nTestStamp.load();
    if (nStamp == 0) return;
    int64_t llLimit = 2LL * settings.nTimeOut;
    if (llLimit > kTestMaxWaitMs) llLimit = kTestMaxWaitMs;
    const int64_t llTestTime = m_llTestTime.load();
    const int64_t d = llNow - llTestTime;
    if (d > llLimit) {
        KXLOG("m_nFirstTime:%d llCur(%s) - m_llTestTime[1](%s) = %d  {%d}", static_cast<int>(nStamp),
              CKxStringA::FromInt64(llNow).c_str(), CKxStringA::FromInt64(llTestTime).c_str(),
              static_cast<int>(d), static_cast<int>(llLimit));
        ReportError(CONNECT_ERROR_TYPE_PING_ERROR, llNow);
        OnError();
    }
}

bool CVpnConnection::SendVpnData(uint8_t nType, const void* pData, int nLen, bool bLock) {
    if (!SendVpn(nType, pData, nLen, bLock)) return false;
    const uint64_t n = static_cast<uint64_t>(nLen) + 8;
    m_llBytesUp += n;
    m_pSet->AddFlow(0, n);
    return true;
}

bool CVpnConnection::IsBusy(int64_t llNow) {
    if (m_nTestStamp.load() != 0 && llNow - m_llTestTime.load() >= kBusyTestMs) return true;
    CAutoLock lock(this);
    return m_listSend.size() + m_listSending.size() > kBusyBuffers;
}
