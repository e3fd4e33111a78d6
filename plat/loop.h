// The event loop of a process: one per process, run on its first thread.
//
// It waits (epoll) on an eventfd that Post wakes, on one periodic timerfd per
// timer id (CLOCK_MONOTONIC) and, when asked, on a signalfd, and hands each
// event to the loop's handler as a message (number, parameter):
//   posted messages   in post order (one locked FIFO for every thread)
//   timers            kLoopTimerMsg with the timer id; a timer that fell
//                     behind (the loop was busy) fires once, never in a burst
//   signals           the message given to WatchSignals, with the signal number
// Quit ends Run after the message being handled; messages still queued then
// are dropped, and from then on Post fails with -EPIPE.
//
// A loop that is driven from outside (another library's main loop) watches
// Fd(), which becomes readable whenever something is due, and calls
// DispatchReady.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>

namespace plat {

// The message a timer delivers; its parameter is the timer id.
inline constexpr uint32_t kLoopTimerMsg = 275;

// Blocks the signals in the calling thread and in every thread it starts
// later, so that only a signalfd sees them. Call before any thread starts.
// 0 or -errno.
int BlockSignals(std::initializer_list<int> signals);

class Loop {
public:
    using Handler = std::function<void(uint32_t nMsg, uintptr_t nParam)>;

    Loop() = default;
    // Closes every descriptor; the loop must not run any more.
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Makes the epoll and eventfd descriptors. 0 or -errno.
    int Open();

    // Queues one message; any thread. 0, or -EPIPE once the loop has ended
    // (or was never opened).
    int Post(uint32_t nMsg, uintptr_t nParam);

    // Starts (or restarts with the new period) timer nId, every nMs
    // milliseconds from now. 0 or -errno (-EINVAL for nMs < 1).
    int SetTimer(uint32_t nId, int nMs);
    // Stops timer nId; 0, or -ENOENT when it does not run.
    int KillTimer(uint32_t nId);

    // Delivers the signals (blocked beforehand with BlockSignals) as message
    // nMsg with the signal number. 0 or -errno.
    int WatchSignals(std::initializer_list<int> signals, uint32_t nMsg);

    // Runs until Quit: waits, then hands everything due to fn. 0, or -errno
    // when waiting fails (the loop has ended then too).
    int Run(const Handler& fn);
    // Waits up to nMs (0: not at all, negative: no limit) and hands what is
    // due to fn. 1 when the loop has ended (Quit was called), else 0, or
    // -errno.
    int DispatchReady(const Handler& fn, int nMs = 0);
    // Ends the loop after the message being handled; any thread.
    void Quit();
    bool Ended() const;

    // Readable whenever something is due; -1 before Open.
    int Fd() const { return m_nEpoll; }

private:
    struct Item {
        uint32_t nMsg;
        uintptr_t nParam;
    };
    void End();
    void DispatchPosted(const Handler& fn);

    int m_nEpoll = -1;
    int m_nWake = -1;
    int m_nSignal = -1;
    uint32_t m_nSignalMsg = 0;
    mutable std::mutex m_lock;  // the queue, the timers and the ended flag
    std::deque<Item> m_queue;
    std::map<uint32_t, int> m_mapTimers;  // id -> timerfd
    bool m_bQuit = false;
    bool m_bEnded = true;
};

}  // namespace plat
