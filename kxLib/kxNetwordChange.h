// CKxNetwordChange: a thread that waits for changes of the machine's IPv4
// address table and calls OnIpChange for each, except during a quiet period
// of kQuietMs after the thread starts (the tunnel's own adapter coming up
// makes such changes).
//
// Each wake-up reads every notice pending and counts as one change when any
// of them is an IPv4 address notice. Notices the kernel had to drop count as
// a change too (addresses did change). Any other failure ends the thread with
// the error as its result.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "kxLib/kxThread.h"

class CKxNetwordChange : public CKxThreadEx, public CKxThreadQuit {
public:
    // Changes within this long after the start are ignored.
    static constexpr int64_t kQuietMs = 5000;

    CKxNetwordChange();
    // The owner stops the thread first (Stop, then WaitOrTerminate).
    ~CKxNetwordChange() override;

    // Whether a change seen at llNow reaches OnIpChange for a thread that
    // started at llStart: only after the quiet period; a clock behind the
    // start is ignored too.
    static bool IsChangeAccepted(int64_t llStart, int64_t llNow);

    // What one wait's result (plat::NetWatchWait) means.
    enum WaitVerdict { kNothing, kChange, kEnd };
    static WaitVerdict ClassifyWait(int nWaitResult);

    // The clock of the quiet period (ms); NowMs unless set before Start.
    void SetClock(std::function<int64_t()> fnClock) { m_fnClock = std::move(fnClock); }
    // Sets the stop flag and wakes the thread, which ends at once.
    void Stop();
    // The thread's result once it has ended: 0, or the errno that ended it.
    int GetResult() const { return m_nResult.load(); }
    // Changes seen so far, ignored ones included.
    int GetSeenCount() const { return m_nSeen.load(); }

protected:
    void OnThread() override;
    // One accepted change, on the watcher's thread, with no lock held.
    virtual void OnIpChange() = 0;

private:
    std::function<int64_t()> m_fnClock;
    int m_fdWake = -1;
    int64_t m_llStart = 0;
    std::atomic<int> m_nResult{0};
    std::atomic<int> m_nSeen{0};
};
