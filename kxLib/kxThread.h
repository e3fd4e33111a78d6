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
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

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

// Sleeps ms milliseconds.
void SleepMs(uint32_t ms);
