// The command channel (see HideWnd.h).
#include "app/HideWnd.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include "kxLib/kxLog.h"
#include "kxLib/kxMemPool.h"
#include "plat/crash.h"
#include "plat/fd.h"
#include "plat/file.h"

namespace {

struct CmdTable {
    std::mutex lock;
    std::array<HideWndCmdFn, kCmdSlots> slots;
};

CmdTable& Table() {
    static CmdTable table;
    return table;
}

struct CmdQueue {
    CKxSingleLock lock;
    std::deque<std::pair<int32_t, CKxMemBuffer*>> items;
};

CmdQueue& Queue() {
    static CmdQueue queue;
    return queue;
}

struct Channel {
    std::mutex lock;
    bool bSet = false;
    std::string strFolder;
    uint32_t nPeerUid = plat::kNoUid;
};

Channel& GetChannel() {
    static Channel channel;
    return channel;
}

std::atomic<int> g_nAnswerMs{kHideWndAnswerMs};

void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetU32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

bool HideWndSetCmd(int32_t nCmd, HideWndCmdFn fn) {
    if (nCmd < kCmdFirst || nCmd > kCmdLast) return false;
    CmdTable& t = Table();
    std::lock_guard<std::mutex> lock(t.lock);
    t.slots[nCmd - kCmdFirst] = std::move(fn);
    return true;
}

CKxMemBuffer* HideWndCopyToBuffer(const void* pData, int32_t nLength) {
    if (nLength <= 0) return nullptr;
    CKxMemBuffer* p = CKxMemPool::NewMem(nLength, "cmd");
    if (pData) p->Write(pData, nLength);
    p->Rewind();
    return p;
}

void HideWndPostCmd(int32_t nCmd, CKxMemBuffer* pBuffer, CHideWndBase* pWnd) {
    {
        CmdQueue& q = Queue();
        CAutoLock lock(&q.lock);
        q.items.emplace_back(nCmd, pBuffer);
    }
    if (pWnd) pWnd->PostMsg(kMsgRunCmdQueue);
}

size_t HideWndQueuedCount() {
    CmdQueue& q = Queue();
    CAutoLock lock(&q.lock);
    return q.items.size();
}

void HideWndRunCmds() {
    std::deque<std::pair<int32_t, CKxMemBuffer*>> items;
    {
        CmdQueue& q = Queue();
        CAutoLock lock(&q.lock);
        items.swap(q.items);
    }
    for (auto& [nCmd, pData] : items) {
        HideWndCmdFn fn;
        if (nCmd >= kCmdFirst && nCmd <= kCmdLast) {
            CmdTable& t = Table();
            std::lock_guard<std::mutex> lock(t.lock);
            fn = t.slots[nCmd - kCmdFirst];
        }
        if (fn) fn(nCmd, pData);
        CKxMemPool::FreeMem(pData);
    }
}

void HideWndSetChannel(const std::string& folder, uint32_t nPeerUid) {
    Channel& c = GetChannel();
    std::lock_guard<std::mutex> lock(c.lock);
    c.bSet = true;
    c.strFolder = folder;
    if (!c.strFolder.empty() && c.strFolder.back() != '/') c.strFolder += '/';
    c.nPeerUid = nPeerUid;
}

std::string HideWndFolder() {
    Channel& c = GetChannel();
    std::lock_guard<std::mutex> lock(c.lock);
    if (!c.bSet) {
        std::string folder;
        int r = plat::RuntimeFolder(&folder);
        if (r) KXLOG("no runtime folder for the command channel: %s", strerror(-r));
        c.strFolder = folder;
        c.bSet = true;
    }
    return c.strFolder;
}

uint32_t HideWndPeerUid() {
    Channel& c = GetChannel();
    std::lock_guard<std::mutex> lock(c.lock);
    return c.nPeerUid;
}

void HideWndSetAnswerLimit(int nMs) {
    g_nAnswerMs.store(nMs > 0 ? nMs : kHideWndAnswerMs);
}

// ---- CHideWndReader ---------------------------------------------------------------

CHideWndReader::~CHideWndReader() {
    CKxMemPool::FreeMem(m_pData);
}

bool CHideWndReader::Feed(const uint8_t* p, size_t n, const Fn& fn) {
    while (n > 0) {
        if (m_nHead < 8) {
            const size_t take = std::min(n, 8 - m_nHead);
            memcpy(m_head + m_nHead, p, take);
            m_nHead += take;
            p += take;
            n -= take;
            if (m_nHead < 8) return true;
            m_nCmd = static_cast<int32_t>(GetU32(m_head));
            m_nLength = GetU32(m_head + 4);
            m_nGot = 0;
            if (m_nLength > kHideWndMaxData) return false;
            m_pData = m_nLength ? CKxMemPool::NewMem(static_cast<int>(m_nLength), "cmd") : nullptr;
            if (m_pData && m_pData->GetSize() != static_cast<int>(m_nLength)) return false;  // out of memory
        }
        const size_t take = std::min<size_t>(n, m_nLength - m_nGot);
        if (take) memcpy(m_pData->GetData() + m_nGot, p, take);
        m_nGot += static_cast<uint32_t>(take);
        p += take;
        n -= take;
        if (m_nGot == m_nLength) {
            CKxMemBuffer* pData = m_pData;
            m_pData = nullptr;
            m_nHead = 0;
            if (pData) pData->Rewind();
            fn(m_nCmd, pData);
        }
    }
    return true;
}

// ---- CHideWndBase -----------------------------------------------------------------

CHideWndBase::~CHideWndBase() {
    Destroy();
}

int CHideWndBase::Create(const char* pszName, plat::Loop* pLoop, uint32_t nOwnerUid) {
    if (m_bCreated) return 1;
    const std::string folder = HideWndFolder();
    if (folder.empty()) return 0;
    int fd = -1;
    int r = plat::StreamListen(folder, pszName, nOwnerUid, &fd);
    if (r == 0) {
        m_pLoop = pLoop;
        r = m_server.Start(fd, HideWndPeerUid(), this);
        if (r) plat::CloseFd(fd);
    }
    if (r) {
        KXLOG("command window %s cannot listen in %s: %s", pszName, folder.c_str(), strerror(-r));
        return 0;
    }
    m_strPath = folder + pszName;
    m_bCreated = true;
    return 1;
}

void CHideWndBase::Destroy() {
    if (!m_bCreated) return;
    m_server.Stop();
    m_mapReaders.clear();
    plat::RemoveFile(m_strPath.c_str());
    m_bCreated = false;
}

bool CHideWndBase::SetTimer(uint32_t nId, int nMs) {
    return m_pLoop && m_pLoop->SetTimer(nId, nMs) == 0;
}

bool CHideWndBase::PostMsg(uint32_t nMsg, uintptr_t nParam) {
    return m_pLoop && m_pLoop->Post(nMsg, nParam) == 0;
}

void CHideWndBase::OnData(uint64_t id, const uint8_t* data, size_t n) {
    CHideWndReader& reader = m_mapReaders[id];
    const bool ok = reader.Feed(data, n, [&](int32_t nCmd, CKxMemBuffer* pData) {
        HideWndPostCmd(nCmd, pData, nullptr);
        uint8_t answer[4];
        PutU32(answer, kHideWndAnswer);
        m_server.Send(id, answer, 4);
        PostMsg(kMsgRunCmdQueue);
    });
    if (!ok) {
        KXLOG("a command of more than %u bytes: its sender is closed", kHideWndMaxData);
        m_mapReaders.erase(id);
        m_server.Close(id);
    }
}

void CHideWndBase::OnClosed(uint64_t id) {
    auto it = m_mapReaders.find(id);
    if (it == m_mapReaders.end()) return;
    if (it->second.InCommand()) KXLOG("a command cut short by its sender's close is dropped");
    m_mapReaders.erase(it);
}

void CHideWndBase::OnRefused(const plat::PeerCred& peer) {
    KXLOG("command from process %d of user %u refused", peer.pid, peer.uid);
}

// ---- CHideWndPeer ------------------------------------------------------------------

CHideWndPeer::~CHideWndPeer() {
    Drop();
}

void CHideWndPeer::Drop() {
    if (m_fd >= 0) plat::EndpointClose(m_fd);
    m_fd = -1;
}

int CHideWndPeer::Connect() {
    const std::string folder = HideWndFolder();
    if (folder.empty()) return -ENOENT;
    plat::PeerCred cred;
    int r = plat::StreamConnect(folder, m_strName.c_str(), HideWndPeerUid(), &m_fd, &cred);
    if (r == -EPERM) KXLOG("command window %s runs as another user: refused", m_strName.c_str());
    if (r == 0 && m_nPid < 0) m_nPid = cred.pid;
    m_nConnPid = r == 0 ? cred.pid : -1;
    return r;
}

int CHideWndPeer::GetPid() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_nPid < 0 && m_fd < 0) Connect();
    return m_nPid;
}

int CHideWndPeer::Send(int32_t nCmd, const void* pData, int32_t nLength, int nPid) {
    if (nLength < 0 || (nLength > 0 && !pData) || static_cast<uint32_t>(nLength) > kHideWndMaxData) return 0;
    std::lock_guard<std::mutex> lock(m_lock);
    const int nLimitMs = g_nAnswerMs.load();
    uint8_t head[8];
    PutU32(head, static_cast<uint32_t>(nCmd));
    PutU32(head + 4, static_cast<uint32_t>(nLength));
    // A connection the peer has closed (it restarted) is replaced before
    // anything goes out on it.
    if (m_fd >= 0 && plat::StreamStale(m_fd)) Drop();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool bCached = m_fd >= 0;
        if (!bCached && Connect() != 0) return 0;
        if (nPid >= 0 && m_nConnPid != nPid) {
            // Held for an earlier process of that name: a new connection.
            Drop();
            if (bCached) continue;
            KXLOG("command %d to %s: its endpoint is process %d, not %d", nCmd, m_strName.c_str(), m_nConnPid,
                  nPid);
            return 0;
        }
        long r = plat::StreamWriteAll(m_fd, head, sizeof head, nLimitMs);
        if (r == static_cast<long>(sizeof head) && nLength > 0)
            r = plat::StreamWriteAll(m_fd, pData, static_cast<size_t>(nLength), nLimitMs);
        if (r < 0) {
            Drop();
            // A cached connection that fails on writing was gone: once more on
            // a new one. The receiver drops the cut request, so nothing runs
            // twice.
            if (bCached && r != -ETIMEDOUT) continue;
            return 0;
        }
        uint8_t answer[4];
        r = plat::StreamReadFull(m_fd, answer, sizeof answer, nLimitMs);
        if (r != static_cast<long>(sizeof answer)) {
            // No answer in time, or the peer went away after taking the
            // request: it may have run, so it is not sent again.
            KXLOG("command %d to %s: no answer (%ld)", nCmd, m_strName.c_str(), r);
            Drop();
            return 0;
        }
        return GetU32(answer) == kHideWndAnswer ? 1 : 0;
    }
    return 0;
}

// ---- the process-wide windows -----------------------------------------------------

CHideWnd* CHideWnd::GetInstance() {
    static CHideWnd* p = new CHideWnd();
    return p;
}

CHideWnd::~CHideWnd() {
    plat::CrashClearEndpoint();
}

int CHideWnd::Create(const char* pszName, plat::Loop* pLoop, uint32_t nOwnerUid) {
    if (!CHideWndBase::Create(pszName, pLoop, nOwnerUid)) return 0;
    plat::CrashSetEndpoint(HideWndFolder().c_str());
    return 1;
}

void CHideWnd::Destroy() {
    plat::CrashClearEndpoint();
    CHideWndBase::Destroy();
}

int CHideWnd::SendToMain(int32_t nCmd, const void* pData, int32_t nLength) {
    if (!IsCreated()) return 0;
    return m_main.Send(nCmd, pData, nLength);
}

CMainHideWnd* CMainHideWnd::GetInstance() {
    static CMainHideWnd* p = new CMainHideWnd();
    return p;
}
