// The tray's window (see TrayWindow.h).
#include "app/TrayWindow.h"

#include <atomic>
#include <cstring>

#include "app/TaskIcon.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxMemPool.h"
#include "plat/fd.h"
#include "plat/file.h"

namespace {

std::atomic<plat::Loop*> g_pTrayLoop{nullptr};

void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetU32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

int CTrayWindow::Create(const std::string& folder, plat::Loop* pLoop) {
    int fd = -1;
    int r = plat::StreamListen(folder, kTrayWindowName, plat::kNoUid, &fd);
    if (r) return r;
    m_pLoop = pLoop;
    r = m_server.Start(fd, plat::kNoUid, this);
    if (r) {
        plat::CloseFd(fd);
        return r;
    }
    m_strPath = folder + kTrayWindowName;
    return 0;
}

void CTrayWindow::Destroy() {
    // The window's end takes the icon with it.
    CTaskIcon::GetInstance()->OnWndMsg(kWmDestroy, 0, 0);
    if (m_strPath.empty()) return;
    m_server.Stop();
    m_mapReaders.clear();
    plat::RemoveFile(m_strPath.c_str());
    m_strPath.clear();
}

void CTrayWindow::OnData(uint64_t id, const uint8_t* data, size_t n) {
    const bool ok = m_mapReaders[id].Feed(data, n, [&](int32_t nMsg, CKxMemBuffer* pData) {
        if (pData) CKxMemPool::FreeMem(pData);
        uint8_t answer[4];
        PutU32(answer, kHideWndAnswer);
        m_server.Send(id, answer, 4);
        if (static_cast<uint32_t>(nMsg) == kMsgShowUi)
            m_pLoop->Post(kMsgShowUi, 0);
        else
            KXLOG("tray window message %d dropped", nMsg);
    });
    if (!ok) {
        m_mapReaders.erase(id);
        m_server.Close(id);
    }
}

void CTrayWindow::OnClosed(uint64_t id) {
    m_mapReaders.erase(id);
}

int PostToTrayWindow(const std::string& folder, uint32_t nMsg) {
    int fd = -1;
    plat::PeerCred cred;
    if (plat::StreamConnect(folder, kTrayWindowName, plat::kNoUid, &fd, &cred) != 0) return 0;
    uint8_t req[8];
    PutU32(req, nMsg);
    PutU32(req + 4, 0);
    int ok = 0;
    if (plat::StreamWriteAll(fd, req, sizeof req, kTrayPostAnswerMs) == static_cast<long>(sizeof req)) {
        uint8_t answer[4];
        if (plat::StreamReadFull(fd, answer, sizeof answer, kTrayPostAnswerMs) == 4 &&
            GetU32(answer) == kHideWndAnswer)
            ok = 1;
    }
    plat::EndpointClose(fd);
    return ok;
}

void TraySetLoop(plat::Loop* pLoop) {
    g_pTrayLoop.store(pLoop);
}

void TraySetConnecting() {
    plat::Loop* pLoop = g_pTrayLoop.load();
    if (pLoop && pLoop->Post(kMsgTrayConnecting, 0) == 0) return;
    // No loop (before it, after it): the icon belongs to the first thread.
    KXLOG("tray: connecting, not shown");
}

void TrayShowConnecting() {
    KXLOG("tray: connecting");
    CTaskIcon::GetInstance()->TraySetConnecting();
}

void TraySetConnected() {
    KXLOG("tray: connected");
    CTaskIcon::GetInstance()->TraySetConnected();
}

void TraySetDisconnected() {
    KXLOG("tray: not connected");
    CTaskIcon::GetInstance()->TraySetDisconnected();
}
