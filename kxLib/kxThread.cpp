// Threads, events and locks of the class library.
#include "kxLib/kxThread.h"

#include <chrono>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "kxLib/kxLog.h"
#include "plat/fd.h"
#include "plat/endpoint.h"
#include "plat/lockfile.h"

// ---- CKxEvent -------------------------------------------------------------

CKxEvent::CKxEvent(bool bManualReset, bool bInitialState, const char16_t* pszName) {
    Create(bManualReset, bInitialState, pszName);
}

CKxEvent::~CKxEvent() = default;

bool CKxEvent::Create(bool bManualReset, bool bInitialState, const char16_t* /*pszName*/) {
    // Any earlier State is destroyed here together with its mutex, so no other thread may be
    // inside Wait, Set or Reset while Create runs.
    m_hEvent = std::make_unique<State>();
    m_hEvent->bManualReset = bManualReset;
    m_hEvent->bSet = bInitialState;
    return true;
}

void CKxEvent::Set() {
    if (!m_hEvent) return;
    // Notified under the lock: a waiter that returns may destroy the event at
    // once, so nothing of it may be touched after the lock is left.
    std::lock_guard<std::mutex> guard(m_hEvent->mutex);
    m_hEvent->bSet = true;
    if (m_hEvent->bManualReset)
        m_hEvent->signalled.notify_all();
    else
        m_hEvent->signalled.notify_one();
}

void CKxEvent::Reset() {
    if (!m_hEvent) return;
    std::lock_guard<std::mutex> guard(m_hEvent->mutex);
    m_hEvent->bSet = false;
}

uint32_t CKxEvent::Wait(uint32_t ms) {
    if (!m_hEvent) return KX_WAIT_FAILED;
    State& st = *m_hEvent;
    std::unique_lock<std::mutex> lock(st.mutex);
    if (ms == KX_INFINITE) {
        // The predicate is checked before sleeping and after each wake-up, so a Set that came
        // before the wait is not lost and a spurious wake-up does not end it.
        st.signalled.wait(lock, [&] { return st.bSet; });
    } else if (!st.signalled.wait_for(lock, std::chrono::milliseconds(ms), [&] { return st.bSet; })) {
        return KX_WAIT_TIMEOUT;
    }
    // Cleared under the same lock that saw it set, so one Set of an auto-reset event lets one
    // waiter through; two Sets with no wait between them count as one.
    if (!st.bManualReset) st.bSet = false;
    return KX_WAIT_OBJECT_0;
}

uint32_t CKxEvent::WaitAndReset(uint32_t ms) {
    uint32_t r = Wait(ms);
    Reset();
    return r;
}

// ---- CKxThread ------------------------------------------------------------

namespace {

struct RoutineCall {
    KxThreadRoutine routine;
    void* pParam;
};

void RunRoutine(void* p) {
    // Copied and freed before the call, so the block does not stay allocated for as long as the
    // routine runs. The routine's exit code is dropped here.
    RoutineCall call = *static_cast<RoutineCall*>(p);
    delete static_cast<RoutineCall*>(p);
    call.routine(call.pParam);
}

}  // namespace

CKxThread::~CKxThread() {
    if (IsRunning()) KXLOG("thread %u still runs while its object goes away", m_dwThreadId);
}

bool CKxThread::Create(KxThreadRoutine routine, void* pParam) {
    Close();
    // On the heap because the new thread may read it after Create has returned. RunRoutine frees
    // it on the new thread; when the start fails, the branch below does.
    RoutineCall* call = new RoutineCall{routine, pParam};
    plat::ThreadRef thread;
    uint32_t tid = 0;
    int rc = plat::StartThread(RunRoutine, call, &thread, &tid);
    if (rc != 0) {
        delete call;
        KXLOG("thread start failed: %d", rc);
        return false;
    }
    // Close has cleared both members, so a failed start leaves no thread held and id 0. The
    // routine may already be running at this point and must not count on finding them filled in.
    m_hThread = std::move(thread);
    m_dwThreadId = tid;
    return true;
}

int CKxThread::Close() {
    if (!m_hThread) return 0;
    m_hThread.reset();
    m_dwThreadId = 0;
    return 1;
}

bool CKxThread::IsRunning() const {
    return m_hThread && !plat::ThreadEnded(m_hThread);
}

bool CKxThread::WaitOrTerminate(uint32_t ms) {
    if (!m_hThread) return true;
    // -1 stands for no limit. The 64-bit type keeps long limits positive: 4294967294 ms would turn
    // negative in a 32-bit int.
    int64_t limit = ms == KX_INFINITE ? -1 : static_cast<int64_t>(ms);
    if (plat::WaitThread(m_hThread, limit) == 0) return true;
    KXLOG("thread %u did not end within %u ms; left running", m_dwThreadId, ms);
    return false;
}

// ---- CKxThreadEx ----------------------------------------------------------

bool CKxThreadEx::Start() {
    // The object travels through void* as a CKxThreadEx*, and CommonEntry must cast it back to
    // exactly that type before the virtual call.
    return Create(&CKxThreadEx::CommonEntry, this);
}

uint32_t CKxThreadEx::CommonEntry(void* pParam) {
    static_cast<CKxThreadEx*>(pParam)->OnThread();
    return 0;
}

// ---- quit flag, socket, sleep ---------------------------------------------

CKxThreadQuit& GetGlobalThreadQuit() {
    // Built once, on the first call, even when several threads make that call together.
    static CKxThreadQuit s_quit;
    return s_quit;
}

void CKxSocket::Attach(int s) {
    // The old descriptor is closed before s is stored, so s must not be the one already held.
    Close();
    m_hSocket = s;
}

bool CKxSocket::Close() {
    if (m_hSocket < 0) return false;
    plat::ShutdownSend(m_hSocket);
    plat::CloseFd(m_hSocket);
    // Marks the holder empty, so a later Close, such as the destructor's, cannot close a number
    // the system has since given to another descriptor.
    m_hSocket = -1;
    return true;
}

void SleepMs(uint32_t ms) {
    plat::SleepMs(ms);
}

// ---- processes ------------------------------------------------------------

bool CProcessHandle::Open(int pid) {
    Close();
    int rc = plat::OpenProcess(pid, &m_hProcess);
    if (rc != 0) {
        KXLOG("open process %d failed: %s", pid, strerror(-rc));
        return false;
    }
    return true;
}

void CProcessHandle::Close() {
    if (m_hProcess.pid > 0) plat::ReleaseProcess(&m_hProcess);
}

bool CProcessHandle::IsRunning() {
    return plat::ProcessRunning(&m_hProcess);
}

uint32_t CProcessHandle::Wait(uint32_t ms) {
    if (m_hProcess.pid <= 0) return KX_WAIT_FAILED;
    int64_t limit = ms == KX_INFINITE ? -1 : static_cast<int64_t>(ms);
    int rc = plat::WaitProcess(&m_hProcess, limit, nullptr);
    if (rc == 0) return KX_WAIT_OBJECT_0;
    return rc == -ETIMEDOUT ? KX_WAIT_TIMEOUT : KX_WAIT_FAILED;
}

bool CProcessHandle::Terminate(uint32_t /*uExitCode*/) {
    if (m_hProcess.pid <= 0) return false;
    int rc = plat::SignalProcess(m_hProcess, SIGKILL);
    // Logged before Close, while m_hProcess still names the process. The handle is given up even
    // when the signal failed; rc keeps the answer for the caller.
    if (rc != 0) KXLOG("kill of process %d failed: %s", m_hProcess.pid, strerror(-rc));
    Close();
    return rc == 0;
}

bool CProcessHandle::WaitOrTerminate(uint32_t ms, uint32_t uExitCode) {
    // A time-out alone leads to the kill; KX_WAIT_FAILED, as when nothing is held, goes to Close.
    if (Wait(ms) == KX_WAIT_TIMEOUT)
        Terminate(uExitCode);
    else
        Close();
    return IsRunning();
}

int WaitAndTerminateProcess(int pid, uint32_t uExitCode, uint32_t ms) {
    CProcessHandle process;
    if (!process.Open(pid)) return 0;
    if (process.Wait(ms) != KX_WAIT_TIMEOUT) return 1;
    return process.Terminate(uExitCode) ? 1 : 0;
}

int TerminateProcessById(int pid, uint32_t uExitCode) {
    CProcessHandle process;
    if (!process.Open(pid)) return 0;
    return process.Terminate(uExitCode) ? 1 : 0;
}

int RunProcessWait(const CKxStringW& exe, const std::vector<CKxStringW>& args, const CKxStringW& folder,
                   bool show, int* pnExitCode) {
    if (pnExitCode) *pnExitCode = -1;
    CProcessHandle process;
    if (!process.Start(exe, args, folder, show)) return 0;
    process.Wait(KX_INFINITE);
    if (pnExitCode) *pnExitCode = process.GetExitCode();
    return 1;
}

// ---- single-instance lock -------------------------------------------------

int CKxMutex::Create(const char16_t* pszName) {
    // The old lock goes first, so it is lost even when the new one cannot be taken.
    Release();
    std::string dir;
    int rc = plat::RuntimeFolder(&dir);
    if (rc != 0) {
        KXLOG("runtime folder unusable: %s", strerror(-rc));
        return -1;
    }
    CKxStringA name = KxWideToUtf8(pszName ? pszName : u"");
    std::string file;
    for (int i = 0; i < name.GetLength(); ++i) {
        char c = name[i];
        // Tested on each UTF-8 byte, so a non-ASCII character gives several '_': "a/é" becomes
        // "a___". Replacing '/' also keeps the file inside the runtime folder.
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '-' || c == '_';
        file += plain ? c : '_';
    }
    // The file name never starts with a dot: ".app" becomes "_.app", and a null or empty name ends
    // up as "_.lock".
    if (file.empty() || file[0] == '.') file = "_" + file;
    // No slash is added between dir and file, so the folder text has to bring its own at the end.
    rc = plat::TryLockFile((dir + file + ".lock").c_str(), &m_hMutex);
    if (rc == 0) return 0;
    m_hMutex = -1;
    if (rc == -EWOULDBLOCK) return 1;
    KXLOG("lock file %s failed: %s", file.c_str(), strerror(-rc));
    return -1;
}

void CKxMutex::Release() {
    if (m_hMutex < 0) return;
    plat::CloseFd(m_hMutex);  // closing the only descriptor leaves the lock
    m_hMutex = -1;
}
