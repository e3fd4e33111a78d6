// The connection loop the test servers share (the relay server and the node
// server): an accepting thread that keeps the server up under load, and one
// thread per connection that gathers the client's hello, cuts the frames
// behind it, sends a queue of frames each when it is due, and is woken or
// stopped through descriptors it waits on. A server adds what its protocol
// does with the frames by deriving from PeerConn.
//
// The accepting thread pauses after an accept error (out of descriptors),
// closes a connection beyond the cap on open ones at once, pushes the oldest
// connection still waiting for its first answer out when too many wait, and
// joins a connection's thread soon after its connection ends.
//
// A connection's thread alone touches its socket and its protocol sessions.
// Other threads only queue plain frames (PeerConn::Queue) and wake it; the
// thread packs and enciphers them at send time, so the cipher stream stays in
// the order the frames leave.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/proBuf.h"
#include "proto/proSession.h"

namespace peer {

class PeerLoop;

// Limits of a server, fixed at Start.
struct PeerLimits {
    int nBacklog = 512;          // the listener's backlog
    int nHandshakeMs = 10000;    // hello and first command must be in by then (0: no limit)
    int nMaxPending = 256;       // connections before their first answer; a newer one
                                 // beyond this pushes the oldest of them out
    int nMaxConnections = 4096;  // connections at once; one beyond is closed at once
    int nAcceptBackoffMs = 100;  // the pause after an accept error
    int nDrainMs = 1000;         // how long an ending connection waits for the peer's close
};

// What a connection did with a frame once it was sent: handed back to
// PeerConn::OnSent, in send order, once the bytes are out.
struct SentNote {
    int nKind = 0;
    uint32_t nValue = 0;
    uint32_t nValue2 = 0;
    std::string strName;
    std::string strLine;
    std::vector<std::string> vtFields;
};

// One frame waiting to be sent.
struct OutFrame {
    int64_t llDue = 0;   // monotonic ms; frames leave in queue order, each once due
    bool bHeld = false;  // set aside by the server (it may move it in the queue)
    bool bCmd = true;    // a command frame, else a VPN frame
    uint8_t nCode = 0;   // command number or VPN type
    std::vector<uint8_t> vtData;
    std::vector<uint8_t> vtGlue;  // plain bytes enciphered right behind the frame
    bool bNote = false;
    SentNote note;
};

class PeerConn : public std::enable_shared_from_this<PeerConn> {
public:
    // pszName: the program name in the server's hello.
    PeerConn(PeerLoop* pLoop, uint64_t nId, int fd, const char* pszName);
    virtual ~PeerConn();
    PeerConn(const PeerConn&) = delete;
    PeerConn& operator=(const PeerConn&) = delete;

    int Open();
    // The connection's thread.
    void Run();
    // From the server's threads: unblocks a send that waits on a full socket
    // and a receive.
    void Kill();
    bool Done() const { return m_bDone.load(); }
    uint64_t Id() const { return m_nId; }
    // Still in its hello or first command, with no answer yet.
    bool IsPending() const { return m_bPending.load(); }
    bool IsEvicted() const { return m_bEvict.load(); }
    // From the accepting thread: ends a connection still pending, to make room.
    void Evict();
    // From any thread: queues a frame and wakes the connection.
    void Queue(OutFrame frame);
    // From any thread: send what is queued, then close.
    void End();

    std::thread thread;

protected:
    // What the connection's thread does with the frames after the hello.
    enum Frames { kHelloWait, kCommands, kVpnFrames, kDropFrames };

    // Hooks, all on the connection's thread.
    // At the start; false closes the connection at once.
    virtual bool OnStart() { return true; }
    // The client's hello was read (m_pRecv): frames are commands from now on
    // unless the hook says otherwise (SetFrames).
    virtual void OnHello() = 0;
    // One command frame, its payload in m_pPayload.
    virtual void OnCommand(uint8_t nCmd) = 0;
    // One VPN frame (in kVpnFrames).
    virtual void OnVpn(uint8_t nType, const std::vector<uint8_t>& vtPayload) { (void)nType, (void)vtPayload; }
    // The server's hello was made, in pBuf, before any frame.
    virtual void OnOwnHello(BUF* pBuf) { (void)pBuf; }
    // Whether a frame due to be sent is dropped instead (with its own event).
    virtual bool Withhold(const OutFrame& frame) { return (void)frame, false; }
    virtual void OnSent(SentNote note) { (void)note; }
    // Something of the server's own may be due: the next time it is (INT64_MAX:
    // none); a time not after llNow makes the loop go round again at once.
    virtual int64_t Tick(int64_t llNow) { return (void)llNow, INT64_MAX; }
    // The connection starts to end: End was called, or it is about to close.
    virtual void OnEnding() {}
    // Closed before its first answer: its time ran out, or newer ones pushed
    // it out (bEvicted).
    virtual void OnHandshakeTimeout(bool bEvicted, int nHandshakeMs) { (void)bEvicted, (void)nHandshakeMs; }
    // A bad hello, frame or stream: the connection closes.
    virtual void OnError(uint32_t nValue, const std::string& strLine) { (void)nValue, (void)strLine; }
    // The socket is closed and the queue emptied.
    virtual void OnClosed(bool bPeerClosed) { (void)bPeerClosed; }

    // For the hooks.
    void Fail(std::string strLine, uint32_t nValue = 0);
    // Closes the connection after this frame, with no error.
    void Abort() { m_bFailed = true; }
    bool Failed() const { return m_bFailed; }
    void SetFrames(Frames frames) { m_frames = frames; }
    Frames GetFrames() const { return m_frames; }
    // Send what is queued, then close (from the connection's thread).
    void BeginEnd() { m_bEnding = true; }
    bool Ending() const { return m_bEnding; }
    bool EndRequested() const { return m_bEndReq.load(); }
    // The first answer is out (or the client was refused or made silent):
    // the handshake limits no longer apply.
    void HandshakeDone() { m_bPending = false; }
    // Runs fn on the queue under its lock, then wakes the connection.
    void WithQueue(const std::function<void(std::deque<OutFrame>&)>& fn);
    PeerLoop* Loop() const { return m_pLoop; }

    PRO_SESSION* m_pRecv = nullptr;
    PRO_SESSION* m_pSend = nullptr;
    BUF* m_pPayload = nullptr;
    int64_t m_llLastActivity = 0;  // the last frame sent (and what the server counts)

private:
    void OnBytes(const uint8_t* p, int n);
    void CutCommands();
    void CutVpn();
    // Sends every frame that is due; the due time of the next one (INT64_MAX
    // when none waits).
    int64_t Flush(int64_t llNow);
    // Packs the frame; sends what is packed when bLast (or when much waits).
    bool SendFrame(const OutFrame& frame, bool bLast);
    // Sends what is packed, then gives the notes of what was sent.
    bool SendPacked();
    bool SendAll(const uint8_t* p, size_t n);
    void Finish(bool bPeerClosed);

    PeerLoop* m_pLoop;
    const uint64_t m_nId;
    const char* m_pszName;
    int m_fd;
    int m_nWakeFd = -1;
    Frames m_frames = kHelloWait;
    bool m_bEnding = false;
    bool m_bFailed = false;
    std::vector<uint8_t> m_vtHello;
    std::vector<SentNote> m_vtPackedNotes;  // of frames packed but not yet sent

    std::mutex m_lock;  // m_queue, m_fd against Kill
    std::deque<OutFrame> m_queue;
    std::atomic<bool> m_bEndReq{false};
    std::atomic<bool> m_bDone{false};
    std::atomic<bool> m_bPending{true};
    std::atomic<bool> m_bEvict{false};
};

// The listener and its accepting thread.
class PeerLoop {
public:
    struct Hooks {
        // A connection for an accepted socket (it owns fd).
        std::function<std::shared_ptr<PeerConn>(uint64_t nId, int fd)> fnNewConn;
        // Bound and listening; called before the first accept.
        std::function<void()> fnListening;
        // Accepting failed with errno nErr; the next try follows the pause.
        std::function<void(int nErr)> fnAcceptError;
        // A connection from this address was closed at once: the cap is reached.
        std::function<void(const sockaddr_in& from)> fnOverCapacity;
    };

    PeerLoop() = default;
    ~PeerLoop();  // Stop
    PeerLoop(const PeerLoop&) = delete;
    PeerLoop& operator=(const PeerLoop&) = delete;

    // Binds, listens and starts the accepting thread. 0 or -errno.
    int Start(const sockaddr_in& addr, const PeerLimits& limits, Hooks hooks);
    // Wakes and joins every thread; the connections close. Safe to call twice.
    void Stop();

    uint16_t Port() const { return ntohs(m_addr.sin_port); }
    const sockaddr_in& Addr() const { return m_addr; }
    const PeerLimits& Limits() const { return m_limits; }
    // Connections whose thread has not been joined yet.
    size_t ConnectionCount() const;
    std::vector<std::shared_ptr<PeerConn>> Connections() const;

    // For the connections.
    int StopFd() const { return m_nStopFd; }
    // A connection's thread is ending: it is joined soon after.
    void ConnectionDone();

private:
    void AcceptLoop();
    void ReapConnections(bool bAll);
    // Room for one more connection: false when the cap is reached; pushes the
    // oldest waiting connection out when too many wait for their first answer.
    bool MakeRoom();
    void CloseFds();

    PeerLimits m_limits;
    Hooks m_hooks;
    mutable std::mutex m_lock;  // m_vtConns
    std::vector<std::shared_ptr<PeerConn>> m_vtConns;
    std::atomic<uint64_t> m_nNextConn{1};
    int m_nListenFd = -1;
    int m_nStopFd = -1;
    int m_nReapFd = -1;  // woken when a connection's thread ends
    sockaddr_in m_addr{};
    std::thread m_thread;
    bool m_bStarted = false;
};

// The most recent events of a server (at most nKeep), with counts of every
// kind since the start, and waits on them. Event has kind (below
// Event::kKindCount), nConn and strLine; a connection's number goes in front
// of its line.
template <class Event>
class EventWindow {
public:
    using Kind = typename Event::Kind;

    // fnLog: every event as it happens, one call at a time.
    EventWindow(size_t nKeep, std::function<void(const Event&)> fnLog)
        : m_nKeep(nKeep > 0 ? nKeep : 1), m_fnLog(std::move(fnLog)) {}

    void Emit(Event event) {
        if (event.nConn) event.strLine = "[" + std::to_string(event.nConn) + "] " + event.strLine;
        Event logged;
        if (m_fnLog) logged = event;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (event.kind >= 0 && event.kind < Event::kKindCount) m_vtCounts[event.kind]++;
            m_dqEvents.push_back(std::move(event));
            // A server that runs for long keeps a recent window, not its whole life.
            while (m_dqEvents.size() > m_nKeep) {
                m_dqEvents.pop_front();
                m_nFirst++;
            }
        }
        m_cv.notify_all();
        if (m_fnLog) {
            std::lock_guard<std::mutex> lock(m_logLock);
            m_fnLog(logged);
        }
    }
    // Counts an event that is not kept.
    void CountOnly(Kind kind) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (kind >= 0 && kind < Event::kKindCount) m_vtCounts[kind]++;
    }
    std::vector<Event> Events() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::vector<Event>(m_dqEvents.begin(), m_dqEvents.end());
    }
    uint64_t Count(Kind kind) const {
        std::lock_guard<std::mutex> lock(m_lock);
        return kind >= 0 && kind < Event::kKindCount ? m_vtCounts[kind] : 0;
    }
    // Kept events for which pred holds.
    size_t CountIf(const std::function<bool(const Event&)>& pred) const {
        std::lock_guard<std::mutex> lock(m_lock);
        size_t n = 0;
        for (const Event& e : m_dqEvents) n += pred(e) ? 1 : 0;
        return n;
    }
    // Waits up to ms for an event (also one already kept) for which pred
    // holds; copies it into *out when given. False on time-out.
    bool Wait(const std::function<bool(const Event&)>& pred, int ms, Event* out) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::unique_lock<std::mutex> lock(m_lock);
        uint64_t nSeen = m_nFirst;  // number of the next event to look at
        for (;;) {
            if (nSeen < m_nFirst) nSeen = m_nFirst;  // passed out of the window unseen
            for (; nSeen < m_nFirst + m_dqEvents.size(); ++nSeen) {
                const Event& e = m_dqEvents[static_cast<size_t>(nSeen - m_nFirst)];
                if (pred(e)) {
                    if (out) *out = e;
                    return true;
                }
            }
            if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout &&
                nSeen == m_nFirst + m_dqEvents.size())
                return false;
        }
    }

private:
    const size_t m_nKeep;
    const std::function<void(const Event&)> m_fnLog;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_cv;
    std::mutex m_logLock;  // one fnLog call at a time
    std::deque<Event> m_dqEvents;
    uint64_t m_nFirst = 0;  // number of the event at the window's front
    uint64_t m_vtCounts[Event::kKindCount] = {};
};

// "a.b.c.d:port" of an address.
std::string PeerAddrText(const sockaddr_in& a);

}  // namespace peer
