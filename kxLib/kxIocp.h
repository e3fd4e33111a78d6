// CKxIocp: the process-wide completion engine. One port, a small pool of
// worker threads waiting on it, and the engine's coarse clock m_llTimeCur.
//
// A socket is added to the port under a completion key that is its owning
// CKxIocpNode; every finished operation of that socket is handed to the
// owner's OnProcess(overlapped, error flag) on one of the workers, exactly
// once, with the error flag 0 for success and 1 for failure. The byte count
// is in the overlapped record (KX_OVERLAPPED::bytes).
//
// The clock m_llTimeCur (NowMs) is refreshed by every worker on every wake-up
// and before every dispatch; an idle worker wakes at least every 250 ms, so
// the clock never stands still and the connection timers that read it go on
// firing without socket traffic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "kxLib/kxThread.h"
#include "plat/completion.h"

// The record of one started socket operation, given back in its completion.
using KX_OVERLAPPED = plat::CompletionOp;

// Base of everything the engine drives.
class CKxIocpNode {
public:
    virtual ~CKxIocpNode() = default;
    // One finished operation of this node; bError 0 success, 1 failure.
    virtual void OnProcess(KX_OVERLAPPED* pOverlapped, int bError) = 0;
};

class CKxIocp : public CKxThreadQuit {
public:
    // Longest wait of an idle worker before it refreshes the clock.
    static constexpr int kIdleWakeMs = 250;

    // The process-wide engine, created on the heap at the first call.
    static CKxIocp* GetInstance();

    CKxIocp();
    ~CKxIocp();
    CKxIocp(const CKxIocp&) = delete;
    CKxIocp& operator=(const CKxIocp&) = delete;

    // Creates the port and starts WorkerCount(nCount, processors) workers.
    // 1 when the port exists already (nothing else happens) or was created
    // now, 0 when it could not be created (logged). nProcessors 0 asks the
    // system.
    int Create(int nCount, int nProcessors = 0);

    // The number of workers Create(nCount) starts on a machine with
    // nProcessors processors: the smaller of nCount and 2 x nProcessors + 2.
    static int WorkerCount(int nCount, int nProcessors);
    int GetWorkerCount() const { return static_cast<int>(m_vtWorkers.size()); }

    // Adds a socket descriptor to the port under pKey: 0 on success with the
    // engine's socket in *ppSocket, 1 on failure (logged; the descriptor is
    // closed).
    int AddSocket(int hSocket, CKxIocpNode* pKey, plat::CompletionSocket** ppSocket);

    // Queues a completion of the caller's own: pNode's OnProcess(pOverlapped,
    // bError) runs on a worker. A null node and overlapped is a stop marker,
    // which ends the worker that takes it. 0 on success, 1 when no port exists.
    int PostStatus(CKxIocpNode* pNode, KX_OVERLAPPED* pOverlapped, int bError);

    // Stops the engine and deletes it: sets the stop flag and the event, posts
    // one stop marker per worker, waits for every worker to end (each ends on
    // its marker; completions queued behind the markers are never handed
    // out), closes the port, and deletes the object. Runs on a thread that is
    // not a worker. The next GetInstance makes a new engine.
    void Destroy();

    plat::CompletionPort& Port() { return m_port; }

    // NowMs at the last wake-up of any worker (also set by the constructor,
    // Create and AddSocket); read without a lock.
    static inline std::atomic<int64_t> m_llTimeCur{0};

private:
    static uint32_t WorkerProc(void* pParam);
    void WorkerLoop();

    CKxEvent m_eventStop;
    CKxSingleLock m_lock;
    std::vector<std::unique_ptr<CKxThread>> m_vtWorkers;
    plat::CompletionPort m_port;
};
