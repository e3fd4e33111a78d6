// The service protocol over the overlapped TCP connection.
#include "service/ProtoTcpNode.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kxLib/kxLog.h"
#include "kxLib/kxMemPool.h"

namespace {

constexpr uint8_t kVpnTypeData = 6;
constexpr uint8_t kVpnTypeControl = 2;

void StoreLe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

CProtoTcpNode::CProtoTcpNode() : m_listVpnRecv(nullptr, nullptr, 3) {}

CProtoTcpNode::~CProtoTcpNode() {
    PRO_Free(m_pRecvSession);
    PRO_Free(m_pSendSession);
    BUF_Free(m_pCmdPayload);
    BUF_Free(m_pHelloBuf);
}

bool CProtoTcpNode::Connect(const sockaddr_in& addrRemote, uint32_t nLocalIp) {
    if (!ResetSendSide()) return false;
    return CKxIocpTcp::Connect(addrRemote, nLocalIp);
}

bool CProtoTcpNode::AttachSocket(int hSocket) {
    if (!ResetSendSide()) {
        if (hSocket >= 0) ::close(hSocket);
        return false;
    }
    return CKxIocpTcp::AttachSocket(hSocket);
}

// A connection that is still connecting or connected keeps its stream: the
// connect will be refused anyway.
bool CProtoTcpNode::ResetSendSide() {
    CAutoLock lock(this);
    if (!IsClosed()) return false;
    PRO_Free(m_pSendSession);
    m_pSendSession = nullptr;
    m_bCmdMode = true;
    return true;
}

void CProtoTcpNode::ResetRecvSide() {
    PRO_Free(m_pRecvSession);
    m_pRecvSession = nullptr;
    BUF_Free(m_pCmdPayload);
    m_pCmdPayload = nullptr;
    BUF_Free(m_pHelloBuf);
    m_pHelloBuf = nullptr;
    m_listVpnRecv.Clear();
    m_bRecvBroken = false;
}

bool CProtoTcpNode::OnVpn(uint8_t, CKxMemBuffer*) {
    return false;
}

void CProtoTcpNode::OnVpnDataList(std::list<CKxMemBuffer*>& listBlocks) {
    CKxMemPool::FreeMemList(listBlocks);
}

bool CProtoTcpNode::OnRecv(CKxMemBuffer* pBuffer) {
    {
        // Bytes of a socket closed for a new connection that waits for this
        // receive: the old stream is over and its mode has been reset, so
        // reading them could only end the new connection.
        CAutoLock lock(this);
        if (m_bConnectDeferred) return false;
    }
    uint32_t nSerial = GetConnectSerial();
    if (nSerial != m_nRecvSerial) {  // the first bytes of a new connection
        ResetRecvSide();
        m_nRecvSerial = nSerial;
    }
    if (m_bRecvBroken) return false;
    const unsigned char* pData = pBuffer->GetData();
    int nLen = pBuffer->GetSize();

    if (!m_pRecvSession) {
        // The peer's hello, gathered across receives until its length is in.
        if (m_pHelloBuf) {
            if (BUF_Append(m_pHelloBuf, pData, nLen) != 0) {
                OnFramingError();
                return false;
            }
            pData = BUF_Data(m_pHelloBuf);
            nLen = BUF_Len(m_pHelloBuf);
        }
        int nResult = 0;
        m_pRecvSession = PRO_FromBuffer(nullptr, pData, nLen, &nResult);
        if (!m_pRecvSession) {
            if (nResult == PRO_HELLO_MORE) {
                if (!m_pHelloBuf) {
                    m_pHelloBuf = BUF_New(0);
                    if (!m_pHelloBuf || BUF_Append(m_pHelloBuf, pData, nLen) != 0) {
                        OnFramingError();
                        return false;
                    }
                }
                return false;
            }
            KXLOG("socket: %d hello refused (%d)", GetSocketFd(), nResult);
            m_bRecvBroken = true;
            CloseSocket();
            return false;
        }
        BUF_Free(m_pHelloBuf);
        m_pHelloBuf = nullptr;
        if (!m_bCmdMode) {  // switched before the hello came: the rest is VPN frames
            MoveStreamToVpnList();
            CheckRecvVpnData();
            return false;
        }
    } else if (!m_bCmdMode) {
        PRO_Decrypt(&m_pRecvSession->cipher, pBuffer->GetData(), pBuffer->GetSize());
        pBuffer->Rewind();
        m_listVpnRecv.AddMem(pBuffer);
        CheckRecvVpnData();
        return true;
    } else if (PRO_RecvData(m_pRecvSession, pData, nLen) != 0) {
        OnFramingError();
        return false;
    }

    if (!m_pCmdPayload) m_pCmdPayload = BUF_New(kCmdPayloadSize);
    for (;;) {
        if (!m_bCmdMode) {  // a handler switched to data mode
            CheckRecvVpnData();
            return false;
        }
        uint8_t nCmd = 0;
        int r = PRO_UnPackCmd(m_pRecvSession, &nCmd, m_pCmdPayload);
        if (r == 1) return false;
        if (r == 0) {
            const bool bOpen = !IsClosed();
            OnCmd(nCmd, m_pCmdPayload);
            // A handler that closed the connection wants nothing behind it.
            if (m_bRecvBroken || (bOpen && IsClosed())) return false;
            continue;
        }
        KXLOG("socket: %d PRO_UnPackCmd < 0 (%d)", GetSocketFd(), r);
        OnFramingError();
        return false;
    }
}

void CProtoTcpNode::OnFramingError() {
    m_bRecvBroken = true;
    OnError();
}

void CProtoTcpNode::MoveStreamToVpnList() {
    BUF* pStream = m_pRecvSession ? m_pRecvSession->pBuf : nullptr;
    int n = BUF_Len(pStream);
    if (n <= 0) return;
    CKxMemBuffer* p = CKxMemPool::NewMem(n, "CProtoTcpNode::SetCmdRecv");
    memcpy(p->GetData(), BUF_Data(pStream), static_cast<size_t>(n));
    m_listVpnRecv.AddMem(p);
    BUF_Reset(pStream);
}

void CProtoTcpNode::SetCmdRecv(int nMode, int nValue) {
    m_nCmdRecvValue = nValue;
    m_bCmdMode = nMode != 0;
    if (nMode == 0) {
        MoveStreamToVpnList();
        CheckRecvVpnData();
    }
}

void CProtoTcpNode::CheckRecvVpnData() {
    std::list<CKxMemBuffer*> listData;
    while (!m_bRecvBroken && m_listVpnRecv.GetSize() >= 4) {
        unsigned char head[PRO_VPN_HEADER_LEN];
        int nAvail = static_cast<int>(std::min<uint32_t>(m_listVpnRecv.GetSize(), INT32_MAX));
        m_listVpnRecv.GetData(head, std::min(nAvail, PRO_VPN_HEADER_LEN), false);
        int nFrameLen = 0, nType = 0;
        int r = PRO_PeekVpn(head, nAvail, &nFrameLen, &nType);
        if (r == 1) break;
        if (r < 0) {
            if (nFrameLen < PRO_VPN_HEADER_LEN || nFrameLen > PRO_VPN_MAX_LEN)
                KXLOG("vpn len(%d) is error ****************\r\n\r\n**************************\r\n",
                      nFrameLen);
            else
                KXLOG("vpn len(%d) or type(%d) is error", nFrameLen, nType);
            OnFramingError();
            break;
        }
        m_listVpnRecv.GetData(head, PRO_VPN_HEADER_LEN, true);
        int nPayload = nFrameLen - PRO_VPN_HEADER_LEN;
        CKxMemBuffer* pBlock = m_listVpnRecv.NewMem(nPayload + kVpnBlockHeadroom);
        pBlock->Seek(kVpnBlockHeadroom, KX_SEEK_BEGIN);
        m_listVpnRecv.GetData(pBlock->GetData() + kVpnBlockHeadroom, nPayload, true);
        if (nType == kVpnTypeData) {
            listData.push_back(pBlock);
        } else {
            const bool bOpen = !IsClosed();
            if (!OnVpn(static_cast<uint8_t>(nType), pBlock)) CKxMemPool::FreeMem(pBlock);
            if (bOpen && IsClosed()) break;  // the handler ended the connection
        }
    }
    if (!listData.empty()) OnVpnDataList(listData);
}

bool CProtoTcpNode::MakeSendSession() {
    if (m_pSendSession) return true;
    m_pSendSession = PRO_NewDefault(nullptr);
    if (!m_pSendSession) return false;
    if (PRO_ToBuffer(m_pSendSession) != 0) {
        PRO_Free(m_pSendSession);
        m_pSendSession = nullptr;
        return false;
    }
    return true;
}

// Copies the stream buffer's live bytes into a pooled buffer, resets the
// stream buffer and queues the copy.
bool CProtoTcpNode::QueueStream(const char* pszTag) {
    BUF* pStream = m_pSendSession->pBuf;
    int n = BUF_Len(pStream);
    CKxMemBuffer* p = CKxMemPool::NewMem(n, pszTag);
    if (p->GetSize() != n) {
        CKxMemPool::FreeMem(p);
        BUF_Reset(pStream);
        return false;
    }
    if (n > 0) memcpy(p->GetData(), BUF_Data(pStream), static_cast<size_t>(n));
    BUF_Reset(pStream);
    Send(p);
    return true;
}

bool CProtoTcpNode::SendCmd(uint8_t nCmd, const void* pData, int nLen, bool bLock) {
    CAutoLock lock(bLock ? static_cast<CKxSingleLock*>(this) : nullptr);
    if (IsClosed()) return false;
    if (!MakeSendSession()) {
        lock.Unlock();
        OnError();
        return false;
    }
    if (PRO_PackCmd(m_pSendSession, nCmd, pData, nLen) != 0) {
        // The cipher ran over part of a frame that will never be sent: the
        // stream cannot go on.
        BUF_Reset(m_pSendSession->pBuf);
        lock.Unlock();
        OnError();
        return false;
    }
    return QueueStream("CProtoTcpNode::SendCmd");
}

bool CProtoTcpNode::SendCmdBegin(uint8_t nCmd, int nPayloadLen) {
    if (!MakeSendSession()) {
        OnError();
        return false;
    }
    return PRO_PackCmdBegin(m_pSendSession, nCmd, nPayloadLen) == 0;
}

bool CProtoTcpNode::SendCmdData(const void* pData, int nLen) {
    return m_pSendSession && PRO_PackData(m_pSendSession, pData, nLen) == 0;
}

bool CProtoTcpNode::SendCmdString(const char* psz) {
    return m_pSendSession && PRO_PackString(m_pSendSession, psz) == 0;
}

bool CProtoTcpNode::SendCmdEnd() {
    if (!m_pSendSession || PRO_PackCmdEnd(m_pSendSession) != 0) return false;
    return QueueStream("CProtoTcpNode::SendCmdEnd");
}

bool CProtoTcpNode::SendVpn(uint8_t nType, const void* pData, int nLen, bool bLock) {
    CAutoLock lock(bLock ? static_cast<CKxSingleLock*>(this) : nullptr);
    if (m_bCmdMode || !m_pSendSession || IsClosed()) return false;
    if (PRO_PackVpn(m_pSendSession, nType, pData, nLen) != 0) return false;
    return QueueStream("CProtoTcpNode::SendVpn");
}

bool CProtoTcpNode::SendVpnControl(uint32_t n1, uint32_t n2, uint32_t n3, uint32_t n4, uint32_t n5) {
    unsigned char payload[20];
    const uint32_t values[5] = {n1, n2, n3, n4, n5};
    for (int i = 0; i < 5; ++i) StoreLe32(payload + 4 * i, values[i]);
    return SendVpn(kVpnTypeControl, payload, sizeof(payload), true);
}

PRO_CIPHER* CProtoTcpNode::GetCipher() {
    return m_pSendSession ? &m_pSendSession->cipher : nullptr;
}
