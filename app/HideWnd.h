// The command channel between the processes of one user: main, web view and
// tunnel.
//
// Each process owns one hidden "window": a stream endpoint named by its
// channel name in the runtime folder, served by one channel thread. A command
// is one request on a connection to the receiver's endpoint; the receiver
// copies it into a pool buffer, queues it, answers, and posts itself
// kMsgRunCmdQueue, on whose handling its first thread runs the whole queue in
// arrival order through the process's command table.
//
// Wire (little-endian):
//   request   i32 command | u32 length | length bytes of data
//   answer    u32 8088, as soon as the command is queued (for every number)
// A request announcing more than kHideWndMaxData bytes closes that client
// with nothing queued; a request cut short by a close is dropped. The answer
// never waits for the receiver's first thread, so two processes sending to
// each other at once cannot block each other.
//
// Both ends check the peer's user (SO_PEERCRED): the process's own user and
// root are taken, and a root tunnel serving a user takes that user too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxThread.h"
#include "plat/endpoint.h"
#include "plat/loop.h"

// Channel names of the three processes.
inline constexpr char kChannelMain[] = "pipewkeimauiuu";
inline constexpr char kChannelWeb[] = "pipewkeiuiuu";
inline constexpr char kChannelTunnel[] = "pipewkeiuiu2";

// The receiver's answer to a queued command.
inline constexpr uint32_t kHideWndAnswer = 8088;
// Posted by the channel thread to its process's loop: run the command queue.
inline constexpr uint32_t kMsgRunCmdQueue = 11015;
// Timer ids: main process (1000 ms), web view, tunnel (250 ms).
inline constexpr uint32_t kTimerMain = 1;
inline constexpr uint32_t kTimerWeb = 2;
inline constexpr uint32_t kTimerTunnel = 3;

// The command numbers, one table for all three processes.
inline constexpr int32_t kCmdFirst = 99;
inline constexpr int32_t kCmdLast = 151;
inline constexpr int32_t kCmdSlots = kCmdLast - kCmdFirst + 1;  // 53

// Largest data of one command; a request announcing more ends its connection.
inline constexpr uint32_t kHideWndMaxData = 16u << 20;
// How long a sender waits for the answer (and for its bytes to go out).
inline constexpr int kHideWndAnswerMs = 5000;

// ---- the command table and queue ---------------------------------------------

// A command's handler: the number and its data (null when it came without
// any). Runs on the process's first thread; the buffer is freed after it.
using HideWndCmdFn = std::function<void(int32_t nCmd, CKxMemBuffer* pData)>;

// Fills one slot of the process's table (replacing what was there); a null
// fn empties it. False for a number outside 99..151.
bool HideWndSetCmd(int32_t nCmd, HideWndCmdFn fn);

// A pool buffer holding a copy of the data, position 0; null for length 0.
CKxMemBuffer* HideWndCopyToBuffer(const void* pData, int32_t nLength);

class CHideWndBase;
// Appends (command, buffer) to the process's queue (which then owns the
// buffer); when pWnd is given, posts it kMsgRunCmdQueue. Any thread.
void HideWndPostCmd(int32_t nCmd, CKxMemBuffer* pBuffer, CHideWndBase* pWnd);

// The handling of kMsgRunCmdQueue: takes the whole queue and runs each
// command in order through the table (numbers outside 99..151 and empty
// slots do nothing), freeing every buffer. First thread only.
void HideWndRunCmds();

// Commands waiting in the queue.
size_t HideWndQueuedCount();

// ---- where the endpoints live ---------------------------------------------------

// The folder of every endpoint of this process and the one further user whose
// peers are taken (plat::kNoUid: none). A root tunnel serving a user sets that
// user's folder and uid; tests set a folder of their own. Set before any
// window is made or any command is sent. Unset: the runtime folder.
void HideWndSetChannel(const std::string& folder, uint32_t nPeerUid);
// The folder in use ("" when none can be had) and the further user.
std::string HideWndFolder();
uint32_t HideWndPeerUid();

// Sets how long senders wait for an answer (tests shorten it).
void HideWndSetAnswerLimit(int nMs);

// ---- receiving ---------------------------------------------------------------

// Splits a client's byte stream into commands; each whole command is copied
// into one pool buffer as its bytes arrive.
class CHideWndReader {
public:
    using Fn = std::function<void(int32_t nCmd, CKxMemBuffer* pData)>;
    CHideWndReader() = default;
    ~CHideWndReader();
    CHideWndReader(const CHideWndReader&) = delete;
    CHideWndReader& operator=(const CHideWndReader&) = delete;

    // Takes the next bytes; hands each whole command to fn (which owns the
    // buffer, null for length 0). False, with nothing more handed over, once
    // a command announces more than kHideWndMaxData bytes.
    bool Feed(const uint8_t* p, size_t n, const Fn& fn);
    // Bytes of an unfinished command are held.
    bool InCommand() const { return m_nHead > 0; }

private:
    uint8_t m_head[8] = {};
    size_t m_nHead = 0;
    int32_t m_nCmd = 0;
    uint32_t m_nLength = 0;
    uint32_t m_nGot = 0;
    CKxMemBuffer* m_pData = nullptr;
};

// One process's own window: its endpoint, the channel thread and the loop it
// posts to.
class CHideWndBase : private plat::StreamServer::Events {
public:
    CHideWndBase() = default;
    ~CHideWndBase() override;
    CHideWndBase(const CHideWndBase&) = delete;
    CHideWndBase& operator=(const CHideWndBase&) = delete;

    // Listens on the channel name in HideWndFolder() and starts the channel
    // thread; commands are queued and kMsgRunCmdQueue posted to pLoop (not
    // owned). With nOwnerUid the endpoint belongs to that user. 1, or 0 when
    // the endpoint cannot be made (logged).
    int Create(const char* pszName, plat::Loop* pLoop, uint32_t nOwnerUid = plat::kNoUid);
    // Stops the channel thread, closes the endpoint and removes its file.
    void Destroy();
    bool IsCreated() const { return m_bCreated; }

    // Starts (or restarts) a periodic timer of the loop.
    bool SetTimer(uint32_t nId, int nMs);
    // Posts a message to the loop; false once the loop has ended.
    bool PostMsg(uint32_t nMsg, uintptr_t nParam = 0);
    plat::Loop* GetLoop() const { return m_pLoop; }

private:
    void OnData(uint64_t id, const uint8_t* data, size_t n) override;
    void OnClosed(uint64_t id) override;
    void OnRefused(const plat::PeerCred& peer) override;

    plat::StreamServer m_server;
    plat::Loop* m_pLoop = nullptr;
    std::string m_strPath;
    bool m_bCreated = false;
    std::map<uint64_t, CHideWndReader> m_mapReaders;  // channel thread only
};

// A cached connection to one peer's window, under its own lock.
class CHideWndPeer {
public:
    explicit CHideWndPeer(const char* pszName) : m_strName(pszName) {}
    ~CHideWndPeer();
    CHideWndPeer(const CHideWndPeer&) = delete;
    CHideWndPeer& operator=(const CHideWndPeer&) = delete;

    // Sends one command: 1 exactly when the peer answered 8088. 0 at once
    // when nobody listens; 0 when no answer came within the limit (the
    // connection is dropped). A write that fails on the cached connection
    // (the peer restarted) reconnects once and sends again; nothing is sent
    // twice to a peer that took it.
    // With nPid >= 0 only a peer whose endpoint is process nPid
    // (SO_PEERCRED) gets it; another one gets nothing and gives 0.
    int Send(int32_t nCmd, const void* pData, int32_t nLength, int nPid = -1);
    // The process id of the peer's endpoint, from the first connection ever
    // made to it (connecting when none was made yet); -1 when unknown.
    int GetPid();

private:
    int Connect();
    void Drop();

    std::string m_strName;
    std::mutex m_lock;
    int m_fd = -1;
    int m_nPid = -1;
    int m_nConnPid = -1;  // of the connection held
};

// The window of a child process (web view, tunnel) and its way to the main
// process.
class CHideWnd : public CHideWndBase {
public:
    static CHideWnd* GetInstance();
    CHideWnd() : m_main(kChannelMain) {}
    ~CHideWnd() override;

    // As the base's; while the window exists, a crash report of this
    // process goes to the main process first.
    int Create(const char* pszName, plat::Loop* pLoop, uint32_t nOwnerUid = plat::kNoUid);
    void Destroy();

    // Sends to the main process; 0 without sending while the own window does
    // not exist.
    int SendToMain(int32_t nCmd, const void* pData, int32_t nLength);
    // The main process's id (of its endpoint's first lookup); -1 when none.
    int GetMainWnd() { return m_main.GetPid(); }

private:
    CHideWndPeer m_main;
};

// The main process's window and its ways to the web view and the tunnel.
class CMainHideWnd : public CHideWndBase {
public:
    static CMainHideWnd* GetInstance();
    CMainHideWnd() : m_web(kChannelWeb), m_tunnel(kChannelTunnel) {}

    int SendToWeb(int32_t nCmd, const void* pData, int32_t nLength) {
        return m_web.Send(nCmd, pData, nLength);
    }
    // nPid >= 0: only when the tunnel's endpoint is that process.
    int SendToTunnel(int32_t nCmd, const void* pData, int32_t nLength, int nPid = -1) {
        return m_tunnel.Send(nCmd, pData, nLength, nPid);
    }

private:
    CHideWndPeer m_web;
    CHideWndPeer m_tunnel;
};
