// The node connection: probes, node commands, answers to the page.
#include "service/NodeConnection.h"

#include <cstdlib>
#include <cstring>

#include "kxLib/kxAddr.h"
#include "kxLib/kxJson.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxMemPool.h"
#include "kxLib/kxThread.h"
#include "service/NodeConnectionS.h"

namespace {

void PutU32(CKxStringA& s, uint32_t v) {
    char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
    s.Append(b, 4);
}

void PutString(CKxStringA& s, const CKxStringA& str) {
    const uint32_t n = static_cast<uint32_t>(str.GetLength());
    if (n < 0xFFFF) {
        char b[2] = {static_cast<char>(n), static_cast<char>(n >> 8)};
        s.Append(b, 2);
    } else {
        char b[2] = {'\xFF', '\xFF'};
        s.Append(b, 2);
        PutU32(s, n);
    }
    s.Append(str.c_str(), static_cast<int>(n));
}

// A JSON member as a number: a number, or a text holding one; else bad.
bool JsonNumber(const Json::Value& v, int64_t* pOut) {
    if (v.isIntegral() || v.isDouble()) {
        *pOut = v.isDouble() ? static_cast<int64_t>(v.asDouble()) : v.asLargestInt();
        return true;
    }
    if (v.isString()) {
        const char* s = v.asCString();
        char* end = nullptr;
        long long x = strtoll(s, &end, 10);
        if (end == s) return false;
        *pOut = x;
        return true;
    }
    return false;
}

CKxStringA JsonText(const Json::Value& v) {
    if (v.isString()) return CKxStringA(v.asCString(), static_cast<int>(strlen(v.asCString())));
    if (v.isNull() || v.isObject() || v.isArray()) return CKxStringA();
    std::string s = v.asString();
    return CKxStringA(s.c_str(), static_cast<int>(s.size()));
}

const CKxStringA* FindPair(const NodePairs& pairs, const char* pszKey) {
    for (const auto& kv : pairs)
        if (kv.first == pszKey) return &kv.second;
    return nullptr;
}

bool ParseJsonPair(const NodePairs& pairs, CJsonDoc& doc) {
    const CKxStringA* p = FindPair(pairs, "json");
    return doc.Parse(p ? p->c_str() : "");
}

// The connection whose frame this thread is building under its lock.
thread_local CNodeConnection* t_pSending = nullptr;

}  // namespace

// While a sender holds the connection's lock, a failed send reports its
// error only once the lock is left: the manager's lock is never taken under
// a connection's.
class CNodeConnection::CSendScope {
public:
    explicit CSendScope(CNodeConnection* p) : m_pOuter(t_pSending) { t_pSending = p; }
    ~CSendScope() { t_pSending = m_pOuter; }
    CSendScope(const CSendScope&) = delete;
    CSendScope& operator=(const CSendScope&) = delete;

private:
    CNodeConnection* m_pOuter;
};

CKxStringA BuildDbAnswerRecord(const CKxStringA& strName, const NodePairs& pairs) {
    CKxStringA s;
    PutString(s, strName);
    for (const auto& kv : pairs) {
        PutString(s, kv.first);
        PutString(s, kv.second);
    }
    return s;
}

CKxStringA BuildStreamAnswerRecord(const CKxStringA& strName, const NodePairs& pairs, const void* pData,
                                   uint32_t nLen) {
    CKxStringA s;
    PutString(s, strName);
    PutU32(s, static_cast<uint32_t>(pairs.size()));
    for (const auto& kv : pairs) {
        PutString(s, kv.first);
        PutString(s, kv.second);
    }
    PutU32(s, nLen);
    if (nLen > 0) s.Append(static_cast<const char*>(pData), static_cast<int>(nLen));
    return s;
}

void PutNodePair(NodePairs& pairs, const CKxStringA& strKey, const CKxStringA& strValue) {
    for (auto& kv : pairs) {
        if (kv.first.GetLength() == strKey.GetLength() &&
            memcmp(kv.first.c_str(), strKey.c_str(), static_cast<size_t>(strKey.GetLength())) == 0) {
            kv.second = strValue;
            return;
        }
    }
    pairs.emplace_back(strKey, strValue);
}

bool ReadNodeString(const uint8_t*& p, const uint8_t* pEnd, CKxStringA& str) {
    const uint8_t* q = p;
    if (pEnd - q < 2) return false;
    uint64_t n = q[0] | (q[1] << 8);
    q += 2;
    if (n == 0xFFFF) {
        if (pEnd - q < 4) return false;
        n = q[0] | (q[1] << 8) | (q[2] << 16) | (static_cast<uint64_t>(q[3]) << 24);
        q += 4;
    }
    if (static_cast<uint64_t>(pEnd - q) < n) return false;
    str = CKxStringA(reinterpret_cast<const char*>(q), static_cast<int>(n));
    p = q + n;
    return true;
}

CNodeConnection::CNodeConnection(CNodeConnectionS* pManager) : m_pManager(pManager) {}

CNodeConnection::~CNodeConnection() {
    if (m_bRegistered.exchange(false)) {
        m_pManager->UnregisterHost(m_strAddress);
    }
}

bool CNodeConnection::Connect(const CKxStringA& strAddress) {
    m_strAddress = strAddress;
    sockaddr_in addr = StringToSockAddr(strAddress.c_str());
    // A connection made again keeps its one count of the host.
    if (!m_bRegistered.exchange(true)) m_pManager->RegisterHost(strAddress);
    return CProtoTcpNode::Connect(addr, 0);
}

int CNodeConnection::OnConnect() {
    KXLOG("%s connected.", m_strAddress.c_str());
    m_nDelay = -1;
    SendSpeedTest();
    return 0;
}

void CNodeConnection::OnError() {
    if (t_pSending == this) {
        m_bErrorDeferred = true;  // reported when the sender has left the lock
        return;
    }
    if (m_bRegistered.exchange(false)) m_pManager->UnregisterHost(m_strAddress);
    m_pManager->OnError(this);
}

void CNodeConnection::ReportDeferredError() {
    if (m_bErrorDeferred.exchange(false)) OnError();
}

void CNodeConnection::ResetMeasure() {
    m_nDelay = -1;
    m_nPingFirst = -1;
    m_nAnswered = 0;
    m_bProbeOut = false;
    m_llPingTime = 0;
}

void CNodeConnection::GetSpeedValues(uint32_t v[4]) const {
    for (int i = 0; i < 4; ++i) v[i] = m_nSpeed[i].load();
}

bool CNodeConnection::SendSpeedTest() {
    uint8_t b[5];
    b[0] = kSpeedFlagValues;
    const uint32_t r = static_cast<uint32_t>(rand() & 0x7FFF);
    for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<uint8_t>(r >> (8 * i));
    // The send time first: on a near node the reply may be handled before
    // SendCmd returns.
    m_llPingTime = m_pManager->Now();
    m_bProbeOut = true;
    bool bOk;
    {
        CSendScope scope(this);
        bOk = SendCmd(kNodeCmdSpeed, b, sizeof b, true);
    }
    ReportDeferredError();
    return bOk;
}

void CNodeConnection::OnCmd(uint8_t nCmd, BUF* pPayload) {
    KXLOG(" cmd:%d, len:%d", nCmd, BUF_Len(pPayload));
    switch (nCmd) {
        case kNodeCmdDb:
            OnCmdDb(pPayload);
            break;
        case kNodeCmdSpeed:
            OnCmdSpeed(pPayload);
            break;
        case kNodeCmdStream:
            OnCmdStream(pPayload);
            break;
        default:
            break;
    }
}

void CNodeConnection::OnCmdSpeed(BUF* pPayload) {
    KXLOG(" CMD_SPEED_TEST m_nPingFirst:%d", m_nPingFirst.load());
    // A reply with no probe of ours out is a stray or doubled one.
    if (!m_bProbeOut.exchange(false)) return;
    const int32_t nTime = static_cast<int32_t>(m_pManager->Now() - m_llPingTime.load());
    if (m_nPingFirst.load() != -1) {
        int nDelay = nTime;
        if (nDelay > m_nPingFirst.load()) nDelay = m_nPingFirst.load();
        m_nDelay = nDelay;
        m_pManager->OnPingResult(this, nDelay);
    } else {
        m_nPingFirst = nTime;
        SendSpeedTest();
        m_nDelay = -1;
    }
    if (BUF_ReadInt(pPayload, 1) == kSpeedFlagValues) {
        for (int i = 0; i < 4; ++i) m_nSpeed[i] = BUF_ReadInt(pPayload, 4);
    }
}

void CNodeConnection::ReadPairs(BUF* pPayload, int nCount, NodePairs& pairs, const char* pszLog) {
    for (int i = 0; i < nCount; ++i) {
        CKxStringA strKey = PRO_UnPackString(pPayload);
        CKxStringA strValue = PRO_UnPackString(pPayload);
        // Values may carry tokens: only their length goes to the log.
        KXLOG("%s(%s): %d bytes", pszLog, strKey.c_str(), strValue.GetLength());
        PutNodePair(pairs, strKey, strValue);
    }
}

bool CNodeConnection::IsReadinessReply(const CKxStringA& strName, const NodePairs& pairs) const {
    if (strName != kQrcodeCmd) return false;
    CJsonDoc doc;
    if (!ParseJsonPair(pairs, doc)) return false;
    return JsonText(doc.GetMember("context")) == kQrcodeContext;
}

void CNodeConnection::OnCmdDb(BUF* pPayload) {
    BUF_ReadInt(pPayload, 4);
    CKxStringA strName = PRO_UnPackString(pPayload);
    const int nCount = static_cast<int>(BUF_ReadInt(pPayload, 1));
    m_nAnswered = 1;
    KXLOG("recv node cmd:%s", strName.c_str());
    NodePairs pairs;
    ReadPairs(pPayload, nCount, pairs, "recv node key");
    if (IsReadinessReply(strName, pairs)) {
        m_pManager->OnQrcodeReply(this);
        return;
    }
    CKxStringA rec = BuildDbAnswerRecord(strName, pairs);
    m_pManager->SendToPage(kPageCmdDbAnswer, rec.c_str(), rec.GetLength());
}

void CNodeConnection::OnCmdStream(BUF* pPayload) {
    BUF_ReadInt(pPayload, 4);
    CKxStringA strName = PRO_UnPackString(pPayload);
    BUF_ReadInt(pPayload, 1);
    const int nCount = static_cast<int>(BUF_ReadInt(pPayload, 1));
    m_nAnswered = 1;
    KXLOG("recv node buf cmd:%s", strName.c_str());
    NodePairs pairs;
    ReadPairs(pPayload, nCount, pairs, "recv node buf key");
    uint32_t nLen = BUF_ReadInt(pPayload, 4);
    const int nLeft = BUF_Len(pPayload) - pPayload->nPos;
    const uint8_t* pData = BUF_Data(pPayload) ? BUF_Data(pPayload) + pPayload->nPos : nullptr;
    if (nLeft < 0 || nLen > static_cast<uint32_t>(nLeft)) {
        // A length beyond the payload: no data.
        KXLOG("recv node buf cmd:%s claims %u bytes, %d left", strName.c_str(), nLen, nLeft);
        nLen = 0;
    }
    if (strName == kDownloadCmd) {
        CJsonDoc doc;
        ParseJsonPair(pairs, doc);
        CKxStringA strHash = JsonText(doc.GetMember("sha256"));
        if (strHash.GetLength() != 64) return;
        int64_t llRet = -1;
        if (JsonNumber(doc.GetMember("ret"), &llRet) && llRet == 0) {
            int64_t llSeek = 0;
            JsonNumber(doc.GetMember("seek"), &llSeek);
            if (INodeDownloads* pDownloads = m_pManager->GetDownloads(); pDownloads && nLen > 0)
                pDownloads->OnPack(strHash, llSeek, pData, static_cast<int>(nLen));
        }
    } else if (IsReadinessReply(strName, pairs)) {
        m_pManager->OnQrcodeReply(this);
        return;
    }
    CKxStringA rec = BuildStreamAnswerRecord(strName, pairs, pData, nLen);
    m_pManager->SendToPage(kPageCmdStreamAnswer, rec.c_str(), rec.GetLength());
}

bool CNodeConnection::PackString(const char* p, int64_t n) {
    uint8_t b[6];
    int nHead = 2;
    if (n < 0xFFFF) {
        b[0] = static_cast<uint8_t>(n);
        b[1] = static_cast<uint8_t>(n >> 8);
    } else {
        b[0] = b[1] = 0xFF;
        for (int i = 0; i < 4; ++i) b[2 + i] = static_cast<uint8_t>(n >> (8 * i));
        nHead = 6;
    }
    if (!SendCmdData(b, nHead)) return false;
    return n == 0 || SendCmdData(p, static_cast<int>(n));
}

bool CNodeConnection::SendFrame(uint8_t nCmd, const char* pszName, uint32_t nId, const uint8_t* pFlag,
                                const NodePairs& pairs, const void* pData, int nLen) {
    if (pairs.size() > static_cast<size_t>(kNodeMaxPairs)) {
        KXLOG("node command %s: %zu pairs, at most %d are sent", pszName, pairs.size(), kNodeMaxPairs);
        return false;
    }
    if (nLen < 0 || (nLen > 0 && !pData)) return false;
    const int64_t nName = pszName ? static_cast<int64_t>(strlen(pszName)) : 0;
    int64_t llTotal = 4 + 1 + NodeStringSize(nName);
    for (const auto& kv : pairs)
        llTotal += NodeStringSize(kv.first.GetLength()) + NodeStringSize(kv.second.GetLength());
    if (pFlag) llTotal += 1 + 4 + nLen;
    if (llTotal > PRO_CMD_MAX_LEN) {
        KXLOG("node command %s: %lld bytes, more than a frame holds", pszName,
              static_cast<long long>(llTotal));
        return false;
    }
    bool bOk;
    {
        CSendScope scope(this);
        bOk = BuildFrame(nCmd, pszName, nName, llTotal, nId, pFlag, pairs, pData, nLen);
    }
    ReportDeferredError();
    return bOk;
}

bool CNodeConnection::BuildFrame(uint8_t nCmd, const char* pszName, int64_t nName, int64_t llTotal,
                                 uint32_t nId, const uint8_t* pFlag, const NodePairs& pairs,
                                 const void* pData, int nLen) {
    CAutoLock lock(this);
    if (IsClosed()) return false;
    const uint8_t nCount = static_cast<uint8_t>(pairs.size());
    uint8_t id[4];
    for (int i = 0; i < 4; ++i) id[i] = static_cast<uint8_t>(nId >> (8 * i));
    bool bOk = SendCmdBegin(nCmd, static_cast<int>(llTotal)) && SendCmdData(id, 4);
    if (pFlag) {
        bOk = bOk && SendCmdData(pFlag, 1) && PackString(pszName, nName) && SendCmdData(&nCount, 1);
    } else {
        bOk = bOk && SendCmdData(&nCount, 1) && PackString(pszName, nName);
    }
    for (const auto& kv : pairs) {
        if (!bOk) break;
        bOk = PackString(kv.first.c_str(), kv.first.GetLength()) &&
              PackString(kv.second.c_str(), kv.second.GetLength());
    }
    if (pFlag) {
        uint8_t n[4];
        for (int i = 0; i < 4; ++i) n[i] = static_cast<uint8_t>(static_cast<uint32_t>(nLen) >> (8 * i));
        bOk = bOk && SendCmdData(n, 4) && (nLen == 0 || SendCmdData(pData, nLen));
    }
    if (!bOk) {
        // Only a failed allocation leaves a frame unfinished; the stream
        // cannot go on after it.
        CloseSocket();
        return false;
    }
    return SendCmdEnd();
}

bool CNodeConnection::SendDbCmd(const char* pszName, uint32_t nId, const NodePairs& pairs) {
    return SendFrame(kNodeCmdDb, pszName, nId, nullptr, pairs, nullptr, 0);
}

bool CNodeConnection::SendStreamCmd(const char* pszName, uint32_t nId, uint8_t nFlag, const NodePairs& pairs,
                                    const void* pData, int nLen) {
    return SendFrame(kNodeCmdStream, pszName, nId, &nFlag, pairs, pData, nLen);
}

bool CNodeConnection::SendQrcodeRequest() {
    NodePairs pairs;
    pairs.emplace_back("context", kQrcodeContext);
    return SendDbCmd(kQrcodeCmd, 0, pairs);
}

bool CNodeConnection::SendCachedRequest(const void* pData, int nLen) {
    if (!pData || nLen <= 0) return false;
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    const uint8_t* pEnd = p + nLen;
    CKxStringA strName;
    if (!ReadNodeString(p, pEnd, strName)) return false;
    NodePairs pairs;
    for (;;) {
        CKxStringA strKey, strValue;
        if (!ReadNodeString(p, pEnd, strKey) || strKey.IsEmpty()) break;
        if (!ReadNodeString(p, pEnd, strValue)) break;
        pairs.emplace_back(strKey, strValue);
    }
    return SendDbCmd(strName.c_str(), 0, pairs);
}
