// The completion engine: port, workers and clock.
#include "kxLib/kxIocp.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "kxLib/kxLog.h"
#include "kxLib/kxText.h"
#include "plat/platform.h"

namespace {

std::mutex g_instanceLock;
CKxIocp* g_pInstance = nullptr;

}  // namespace

CKxIocp* CKxIocp::GetInstance() {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    if (!g_pInstance) g_pInstance = new CKxIocp;
    return g_pInstance;
}

CKxIocp::CKxIocp() : m_eventStop(true, false) {
    m_llTimeCur = NowMs();
}

CKxIocp::~CKxIocp() = default;

int CKxIocp::WorkerCount(int nCount, int nProcessors) {
    int nBound = 2 * nProcessors + 2;
    return nCount < nBound ? nCount : nBound;
}

int CKxIocp::Create(int nCount, int nProcessors) {
    m_llTimeCur = NowMs();
    CAutoLock lock(&m_lock);
    if (m_port.IsOpen()) return 1;
    int err = m_port.Open();
    if (err != 0) {
        CKxStringA strLine;
        strLine.Format("error at file:%s Line: %d function:%s", __FILE__, 52, "CKxIocp::Create");
        WriteLogFileA(strLine.c_str());
        KXLOG("%s (%s)", strLine.c_str(), strerror(-err));
        return 0;
    }
    if (nProcessors <= 0) nProcessors = plat::ProcessorCount();
    int n = WorkerCount(nCount, nProcessors);
    for (int i = 0; i < n; ++i) {
        auto pThread = std::make_unique<CKxThread>();
        if (!pThread->Create(&CKxIocp::WorkerProc, this)) {
            KXLOG("CKxIocp::Create worker %d not started", i);
            continue;
        }
        m_vtWorkers.push_back(std::move(pThread));
    }
    return 1;
}

int CKxIocp::AddSocket(int hSocket, CKxIocpNode* pKey, plat::CompletionSocket** ppSocket) {
    m_llTimeCur = NowMs();
    int err = m_port.Adopt(hSocket, pKey, ppSocket);
    if (err != 0) {
        CKxStringA strLine;
        strLine.Format("%s error bError (%d) :%d %s", "CKxIocp::AddSocket", hSocket, -err, strerror(-err));
        WriteLogFileA(strLine.c_str());
        KXLOG("%s", strLine.c_str());
        return 1;
    }
    return 0;
}

int CKxIocp::PostStatus(CKxIocpNode* pNode, KX_OVERLAPPED* pOverlapped, int bError) {
    return m_port.Post(pNode, pOverlapped, bError ? -EIO : 0, 0) == 0 ? 0 : 1;
}

void CKxIocp::Destroy() {
    SetQuit();
    m_eventStop.Set();
    {
        CAutoLock lock(&m_lock);
        if (m_port.IsOpen()) {
            for (size_t i = 0; i < m_vtWorkers.size(); ++i) m_port.PostStop();
            for (auto& pThread : m_vtWorkers) pThread->WaitOrTerminate(KX_INFINITE);
            m_vtWorkers.clear();
            m_port.Close();
        }
    }
    {
        std::lock_guard<std::mutex> guard(g_instanceLock);
        if (g_pInstance == this) g_pInstance = nullptr;
    }
    delete this;
}

uint32_t CKxIocp::WorkerProc(void* pParam) {
    static_cast<CKxIocp*>(pParam)->WorkerLoop();
    return 0;
}

void CKxIocp::WorkerLoop() {
    for (;;) {
        plat::Completion c;
        int r = m_port.Get(&c, kIdleWakeMs);
        m_llTimeCur = NowMs();
        if (r == -EAGAIN) continue;
        if (r != 0) break;              // the port itself failed
        if (!c.key && !c.op) break;     // this worker's stop marker
        if (!c.key || !c.op) continue;  // nothing to hand it to
        static_cast<CKxIocpNode*>(c.key)->OnProcess(c.op, c.error != 0 ? 1 : 0);
    }
}
