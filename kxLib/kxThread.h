// Threads, events and locks of the class library.
//
// CKxSingleLock is the one lock type (recursive within a thread); classes that
// share members derive from it and lock themselves through a named CAutoLock.
// CKxEvent is a manual- or auto-reset event whose waits give KX_WAIT_OBJECT_0
// (signalled) or KX_WAIT_TIMEOUT; KX_INFINITE waits without limit.
// CKxThread runs a routine on a detached thread and can still tell whether
// it runs and wait for it; CKxThreadEx runs its own OnThread. A thread is
// never killed: its owner wakes it (quit flag, event, closing its socket) and
// waits for it. Destroying a thread object never waits for its thread.
// CProcessHandle holds one process (a pidfd); CKxMutex is the single-instance
// lock, a locked file in the runtime folder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kxLib/kxString.h"
#include "plat/process.h"
#include "plat/thread.h"

// Results of the waits and the "no limit" time-out.
constexpr uint32_t KX_WAIT_OBJECT_0 = 0;
constexpr uint32_t KX_WAIT_TIMEOUT = 258;
constexpr uint32_t KX_WAIT_FAILED = 0xFFFFFFFF;
constexpr uint32_t KX_INFINITE = 0xFFFFFFFF;

// A recursive lock: the thread that holds it may enter it again, and must
// leave it as often as it entered.
class CKxSingleLock {
public:
    CKxSingleLock() = default;
    CKxSingleLock(const CKxSingleLock&) = delete;
    CKxSingleLock& operator=(const CKxSingleLock&) = delete;

    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

// Scoped guard over one CKxSingleLock (or none). It must be named:
// "CAutoLock lock(&m_lock);" -- a nameless temporary does not compile.
class CAutoLock {
public:
    // Holds and enters the lock; a null lock does nothing.
    explicit CAutoLock(CKxSingleLock* pLock) : m_pLock(pLock) {
        if (m_pLock) m_pLock->Lock();
    }
    ~CAutoLock() { Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

    // The held lock again: nothing. Another: leave the held one once, then
    // hold and enter the other.
    void Lock(CKxSingleLock* pLock) {
        if (pLock == m_pLock) return;
        Unlock();
        m_pLock = pLock;
        if (m_pLock) m_pLock->Lock();
    }
    // Leaves the held lock once and forgets it; nothing when none is held.
    void Unlock() {
        if (m_pLock) {
            m_pLock->Unlock();
            m_pLock = nullptr;
        }
    }

private:
    CKxSingleLock* m_pLock;
};

// "CAutoLock(&m_lock);" would lock and unlock at once; refuse it.
#define CAutoLock(x) static_assert(false, "CAutoLock needs a name: CAutoLock lock(...)")

// A manual-reset event stays signalled until reset and releases every waiter;
// an auto-reset event releases one waiter and resets itself.
class CKxEvent {
public:
    // Creates the event at once. The name is accepted for the callers' sake;
    // events are local to the process.
    explicit CKxEvent(bool bManualReset = false, bool bInitialState = false,
                      const char16_t* pszName = nullptr);
    ~CKxEvent();
    CKxEvent(const CKxEvent&) = delete;
    CKxEvent& operator=(const CKxEvent&) = delete;

    // Replaces any held event with a new one; true when one is held.
    bool Create(bool bManualReset, bool bInitialState, const char16_t* pszName = nullptr);
    bool IsValid() const { return m_hEvent != nullptr; }
    void Set();
    void Reset();
    // Waits up to ms (KX_INFINITE: no limit): KX_WAIT_OBJECT_0 when signalled,
    // KX_WAIT_TIMEOUT when not, KX_WAIT_FAILED when no event is held.
    uint32_t Wait(uint32_t ms);
    // Wait, then reset whatever the wait gave; returns the wait result.
    uint32_t WaitAndReset(uint32_t ms);

private:
    struct State {
        std::mutex mutex;
        std::condition_variable signalled;
        bool bManualReset = false;
        bool bSet = false;
    };
    std::unique_ptr<State> m_hEvent;
};

// Routine of a CKxThread: parameter in, exit code out.
using KxThreadRoutine = uint32_t (*)(void* pParam);

// One detached thread. The handle is shared with the thread itself, so
// IsRunning and WaitOrTerminate work however long the thread runs.
class CKxThread {
public:
    CKxThread() = default;
    // Closes the handle only; a thread still running goes on (logged).
    ~CKxThread();
    CKxThread(const CKxThread&) = delete;
    CKxThread& operator=(const CKxThread&) = delete;

    // Closes any held handle, then runs routine(pParam) on a new thread; true
    // when it was started.
    bool Create(KxThreadRoutine routine, void* pParam);
    // Forgets the thread (it goes on running); 1 when one was held, else 0.
    int Close();
    // True when a thread is held and it has not ended.
    bool IsRunning() const;
    // Waits up to ms (KX_INFINITE: no limit) for the held thread to end; true
    // when it has ended or none is held. A thread that still runs is left
    // running and logged: wake it first (its quit flag, event or socket).
    bool WaitOrTerminate(uint32_t ms);
    uint32_t GetThreadId() const { return m_dwThreadId; }

protected:
    plat::ThreadRef m_hThread;
    uint32_t m_dwThreadId = 0;
};

// A thread whose body is the object's own OnThread. The body returns when its
// loop sees the object's quit flag or the global one; the thread never
// destroys the object, and the owner stops the thread before destroying it.
class CKxThreadEx : public CKxThread {
public:
    CKxThreadEx() = default;
    virtual ~CKxThreadEx() = default;

    // Runs OnThread on a new thread; true when it was started.
    bool Start();

protected:
    virtual void OnThread() = 0;

private:
    static uint32_t CommonEntry(void* pParam);
};

// Quit flag written by one thread and polled by others.
class CKxThreadQuit {
public:
    CKxThreadQuit() = default;
    void Reset() { m_bQuit.store(false); }
    void SetQuit() { m_bQuit.store(true); }
    bool IsQuit() const { return m_bQuit.load(); }

private:
    std::atomic<bool> m_bQuit{false};
};

// The process-wide quit flag: shutdown sets it, and the workers' loops end.
CKxThreadQuit& GetGlobalThreadQuit();

// Holder of one socket descriptor (-1 = none).
class CKxSocket {
public:
    CKxSocket() = default;
    explicit CKxSocket(int s) : m_hSocket(s) {}
    ~CKxSocket() { Close(); }
    CKxSocket(const CKxSocket&) = delete;
    CKxSocket& operator=(const CKxSocket&) = delete;

    // Closes any held socket, then holds s.
    void Attach(int s);
    int GetSocket() const { return m_hSocket; }
    // Ends the sending side and closes the socket; false when none was held.
    bool Close();

protected:
    int m_hSocket = -1;
};

// Holder of one process handle. Not shared between threads.
class CProcessHandle {
public:
    CProcessHandle() = default;
    ~CProcessHandle() { Close(); }
    CProcessHandle(const CProcessHandle&) = delete;
    CProcessHandle& operator=(const CProcessHandle&) = delete;

    // Closes any held handle, then starts exe with args (each one argument;
    // no shell) in folder (empty: the current one); 1 when it started and its
    // handle is held, else 0 with none held. show is accepted for the
    // callers' sake: no process here has a window to show.
    int Start(const CKxStringW& exe, const std::vector<CKxStringW>& args, const CKxStringW& folder,
              bool show);
    // Holds a handle on any process by id; false when it cannot be opened.
    bool Open(int pid);
    // Releases the handle; a child of ours that still runs is reaped later.
    void Close();
    bool IsValid() const { return m_hProcess.pidfd >= 0 || m_hProcess.child; }
    int GetProcessId() const { return m_hProcess.pid; }
    // True when a handle is held and the process has not ended.
    bool IsRunning();
    // Waits up to ms (KX_INFINITE: no limit): KX_WAIT_OBJECT_0 when the
    // process ended, KX_WAIT_TIMEOUT when not, KX_WAIT_FAILED without handle.
    uint32_t Wait(uint32_t ms);
    // Exit code of an ended child of ours (its status, or 128 + signal); -1
    // while it runs or for other processes.
    int GetExitCode() const { return m_hProcess.ended ? m_hProcess.exitCode : -1; }
    // Kills the process (SIGKILL; the exit code cannot be chosen here), then
    // closes the handle; true when the signal was sent.
    bool Terminate(uint32_t uExitCode);
    // Waits up to ms; kills the process when it still runs, else closes. The
    // handle is released either way, so the result (IsRunning) is false.
    bool WaitOrTerminate(uint32_t ms, uint32_t uExitCode);

private:
    plat::Process m_hProcess;
};

// Waits up to ms for process pid to end; kills it when it still runs and
// returns whether that worked, else returns 1. 0 when it cannot be opened.
int WaitAndTerminateProcess(int pid, uint32_t uExitCode, uint32_t ms);

// Kills process pid; 1 when the signal was sent, else 0.
int TerminateProcessById(int pid, uint32_t uExitCode);

// Runs exe with args (each one argument; no shell) in folder (empty: the
// current one) and waits without limit for it to end. 1 when it could be
// started, else 0; *pnExitCode (when given) gets its exit code, -1 when it
// could not be started.
int RunProcessWait(const CKxStringW& exe, const std::vector<CKxStringW>& args, const CKxStringW& folder,
                   bool show, int* pnExitCode = nullptr);

// The single-instance lock: an exclusive lock on the file "<name>.lock" in
// the runtime folder, held until Release or destruction, and freed by the
// system when the process ends.
class CKxMutex {
public:
    CKxMutex() = default;
    ~CKxMutex() { Release(); }
    CKxMutex(const CKxMutex&) = delete;
    CKxMutex& operator=(const CKxMutex&) = delete;

    // Releases any held lock, then takes the named one: 0 when this object
    // now holds it, 1 when another holder has it, -1 when it cannot be made.
    // Characters of the name other than letters, digits, '.', '-' and '_'
    // become '_'.
    int Create(const char16_t* pszName);
    bool IsHeld() const { return m_hMutex >= 0; }
    // Leaves the lock when it is held.
    void Release();

private:
    int m_hMutex = -1;
};

// Sleeps ms milliseconds.
void SleepMs(uint32_t ms);
