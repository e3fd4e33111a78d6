// The tunnel device base (see QelTun.h).
#include "tunnel/QelTun.h"

#include <cstring>
#include <mutex>
#include <signal.h>

#include "kxLib/kxLog.h"
#include "kxLib/kxMemPool.h"
#include "kxLib/kxSystem.h"
#include "plat/file.h"
#include "plat/process.h"

namespace {

constexpr int kDnsFlushWaitMs = 2000;

struct DnsFlush {
    std::mutex lock;
    std::string strProgram = "resolvectl";
    std::string strResolverDir = "/run/systemd/resolve/";
};

DnsFlush& Flush() {
    static DnsFlush f;
    return f;
}

}  // namespace

CQelTun::CQelTun() = default;

CQelTun::~CQelTun() {
    CAutoLock lock(&m_lockQueue);
    CKxMemPool::FreeMemList(m_listWrite);
}

uint32_t CQelTun::DeviceEntry(void* pParam) {
    static_cast<CQelTun*>(pParam)->OnClient();
    return 0;
}

uint32_t CQelTun::WriterEntry(void* pParam) {
    static_cast<CQelTun*>(pParam)->OnWriteTun();
    return 0;
}

uint32_t CQelTun::Start(CTunDataReadInterface* pReader, uint32_t nLocal, uint32_t nPeer, uint32_t nDns1,
                        uint32_t nDns2, uint8_t bGlobalRoute) {
    m_nLocalIp = nLocal;
    m_nPeerIp = nPeer;
    m_nDns1 = nDns1;
    m_nDns2 = nDns2;
    m_bGlobalRoute = bGlobalRoute ? 1 : 0;
    m_pReader = pReader;
    m_eventOpened.Reset();
    if (!m_threadDevice.Create(DeviceEntry, this)) return 0;
    m_eventOpened.Wait(KX_INFINITE);
    return static_cast<uint32_t>(m_bOpened.load());
}

int CQelTun::WriteTun(std::list<CKxMemBuffer*>& listPackets) {
    {
        CAutoLock lock(&m_lockQueue);
        if (m_listWrite.empty())
            m_listWrite.swap(listPackets);
        else
            m_listWrite.splice(m_listWrite.end(), listPackets);
    }
    m_eventWrite.Set();
    return 1;
}

size_t CQelTun::QueuedCount() {
    CAutoLock lock(&m_lockQueue);
    return m_listWrite.size();
}

void CQelTun::TakeWriteQueue(std::list<CKxMemBuffer*>* pOut) {
    CAutoLock lock(&m_lockQueue);
    pOut->splice(pOut->end(), m_listWrite);
}

bool CQelTun::StartWriter() {
    // The device thread starts the writer while the owner may be stopping
    // both: once the stop flag is set under this lock, no writer starts.
    CAutoLock lock(&m_lockThreads);
    if (IsQuit()) return false;
    if (m_threadWriter.IsRunning()) return true;
    return m_threadWriter.Create(WriterEntry, this);
}

void CQelTun::StopThreads(uint32_t nMs) {
    {
        CAutoLock lock(&m_lockThreads);
        SetQuit();
    }
    m_eventWrite.Set();
    m_threadWriter.WaitOrTerminate(nMs);
    m_threadDevice.WaitOrTerminate(nMs);
}

int CQelTun::DeliverTun(CKxMemBuffer* pMem) {
    if (m_nMssClamp > 0) ClampTcpMss(pMem->GetCurPtr(), pMem->GetRemaining(), m_nMssClamp);
    return m_pReader ? m_pReader->OnReadTun(pMem) : 0;
}

void CQelTun::ClampTcpMss(uint8_t* p, int nLen, int nLimit) {
    if (!p || nLen < 20) return;
    const int ipLen = (p[0] & 0x0F) * 4;
    if (p[9] != 6) return;
    if (((p[6] << 8 | p[7]) & 0x1FFF) != 0) return;
    if (ipLen > nLen || nLen - ipLen < 20) return;
    uint8_t* tcp = p + ipLen;
    if (!(tcp[13] & 0x02)) return;
    int tcpLen = (tcp[12] >> 4) * 4;
    if (tcpLen > nLen - ipLen) tcpLen = nLen - ipLen;
    int i = 20;
    while (tcpLen - i >= 2) {
        const uint8_t kind = tcp[i];
        if (kind == 0) break;
        if (kind == 1) {
            ++i;
            continue;
        }
        const int optLen = tcp[i + 1];
        if (optLen < 1 || optLen > tcpLen - i) break;
        if (kind == 2 && optLen == 4) {
            const int mss = tcp[i + 2] << 8 | tcp[i + 3];
            if (mss > nLimit) {
                uint16_t oldWord, newWord, sumWord;
                memcpy(&oldWord, tcp + i + 2, 2);
                tcp[i + 2] = static_cast<uint8_t>(nLimit >> 8);
                tcp[i + 3] = static_cast<uint8_t>(nLimit);
                memcpy(&newWord, tcp + i + 2, 2);
                memcpy(&sumWord, tcp + 16, 2);
                // The checksum adds 16-bit words from the header's start; two
                // bytes at an odd offset lie across two of them and count
                // byte-swapped.
                if ((i + 2) & 1) {
                    oldWord = static_cast<uint16_t>(oldWord << 8 | oldWord >> 8);
                    newWord = static_cast<uint16_t>(newWord << 8 | newWord >> 8);
                }
                int32_t sum = static_cast<int32_t>(sumWord) + oldWord - newWord;
                uint16_t out;
                if (sum < 0) {
                    sum = -sum;
                    sum = (sum >> 16) + (sum & 0xFFFF);
                    sum = (sum >> 16) + (sum & 0xFFFF);
                    out = static_cast<uint16_t>(~sum);
                } else {
                    sum = (sum >> 16) + (sum & 0xFFFF);
                    sum = (sum >> 16) + (sum & 0xFFFF);
                    out = static_cast<uint16_t>(sum);
                }
                memcpy(tcp + 16, &out, 2);
            }
        }
        // An option of length 1 is stepped over like any other (one byte),
        // so the walk always moves on.
        i += optLen;
    }
}

void CQelTun::SetDnsFlush(const std::string& strProgram, const std::string& strResolverDir) {
    DnsFlush& f = Flush();
    std::lock_guard<std::mutex> lock(f.lock);
    f.strProgram = strProgram;
    f.strResolverDir = strResolverDir;
}

bool CQelTun::FlushDnsCache() {
    std::string program, dir;
    {
        DnsFlush& f = Flush();
        std::lock_guard<std::mutex> lock(f.lock);
        program = f.strProgram;
        dir = f.strResolverDir;
    }
    plat::PathInfo info;
    if (plat::StatPath(dir.c_str(), &info) != 0 || !info.isDir) return false;
    plat::Process proc;
    if (plat::SpawnProcess(program, {program, "flush-caches"}, nullptr, &proc) != 0) {
        KXLOG("%s cannot be started", program.c_str());
        return false;
    }
    int code = -1;
    if (plat::WaitProcess(&proc, kDnsFlushWaitMs, &code) != 0) {
        KXLOG("%s flush-caches did not end within %d ms", program.c_str(), kDnsFlushWaitMs);
        plat::SignalProcess(proc, SIGKILL);
    }
    plat::ReleaseProcess(&proc);
    return true;
}
