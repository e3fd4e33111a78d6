// The fake tunnel device of the tests (see fake_tun_util.h).
#include "tunnel/tests/fake_tun_util.h"

#include <cerrno>

#include "kxLib/kxMemPool.h"
#include "plat/fd.h"
#include "plat/socket.h"
#include "plat/tun.h"

CFakeTunDevice::CFakeTunDevice() {
    plat::FakeTunOpen(&m_nDevice, &m_nStack);
    plat::OpenWake(&m_nWake);
}

CFakeTunDevice::~CFakeTunDevice() {
    CloseTun();
    plat::TunClose(m_nDevice);
    plat::CloseFd(m_nStack);
    plat::CloseFd(m_nWake);
}

void CFakeTunDevice::SetIpConfig(uint32_t nLocal, uint32_t nPeer) {
    m_nLocalIp = nLocal;
    m_nPeerIp = nPeer;
    ++nSetIpConfig;
}

void CFakeTunDevice::SetDhcpDNS(uint32_t nDns1, uint32_t nDns2) {
    m_nDns1 = nDns1;
    m_nDns2 = nDns2;
    ++nSetDns;
}

void CFakeTunDevice::OnClient() {
    // Nothing to open or configure: opened at once.
    m_bOpened = 1;
    SetOpened();
    StartWriter();
    const int nBuf = kTunHeadRoom + kTunMaxPacket + kTunTailRoom;
    CKxMemBuffer* pMem = nullptr;
    bool bIdle = false;
    while (!IsQuit()) {
        if (!pMem) pMem = CKxMemPool::NewMem(nBuf, "tun");
        pMem->SetSize(nBuf);
        // Without a wait first: when nothing is there, the reader processes
        // what it has queued before the device waits.
        long n = plat::TunRead(m_nDevice, pMem->GetData() + kTunHeadRoom, kTunMaxPacket, 0, m_nWake);
        if (n == -ETIMEDOUT) {
            if (!bIdle && m_pReader) m_pReader->OnProcessTun();
            bIdle = true;
            n = plat::TunRead(m_nDevice, pMem->GetData() + kTunHeadRoom, kTunMaxPacket, m_nReadWaitMs,
                              m_nWake);
        }
        if (n == -ETIMEDOUT || n == -ECANCELED) continue;
        if (n <= 0) break;  // the device is gone
        bIdle = false;
        pMem->SetSize(kTunHeadRoom + static_cast<int>(n));
        pMem->Seek(kTunHeadRoom, KX_SEEK_BEGIN);
        if (DeliverTun(pMem)) pMem = nullptr;  // the reader keeps it
    }
    CKxMemPool::FreeMem(pMem);
}

void CFakeTunDevice::OnWriteTun() {
    std::list<CKxMemBuffer*> list;
    while (!IsQuit()) {
        WaitWrite(KX_INFINITE);
        TakeWriteQueue(&list);
        for (CKxMemBuffer* p : list) plat::TunWrite(m_nDevice, p->GetCurPtr(), p->GetRemaining());
        CKxMemPool::FreeMemList(list);
    }
}

void CFakeTunDevice::CloseTun() {
    SetQuit();
    plat::Wake(m_nWake);
    StopThreads(2000);
}

bool CFakeTunDevice::StackSend(const std::vector<uint8_t>& packet) {
    return plat::TunWrite(m_nStack, packet.data(), packet.size()) == static_cast<long>(packet.size());
}

std::vector<uint8_t> CFakeTunDevice::StackRecv(int nMs, bool* pbGot) {
    std::vector<uint8_t> buf(kTunMaxPacket);
    long n = plat::TunRead(m_nStack, buf.data(), buf.size(), nMs);
    if (pbGot) *pbGot = n > 0;
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

int CRecordingReader::OnReadTun(CKxMemBuffer* pMem) {
    CAutoLock lock(&m_lock);
    m_vtPackets.emplace_back(pMem->GetCurPtr(), pMem->GetCurPtr() + pMem->GetRemaining());
    m_vtRooms.emplace_back(pMem->GetPos(), pMem->GetCapacity() - pMem->GetSize());
    if (!bKeep) {
        ++nRefused;
        return 0;
    }
    m_vtKept.push_back(pMem);
    return 1;
}

CRecordingReader::~CRecordingReader() {
    CKxMemPool::FreeMemList(m_vtKept);
}

std::vector<std::vector<uint8_t>> CRecordingReader::Packets() {
    CAutoLock lock(&m_lock);
    return m_vtPackets;
}

std::vector<std::pair<int, int>> CRecordingReader::Rooms() {
    CAutoLock lock(&m_lock);
    return m_vtRooms;
}
