// The node server that tests talk to: the node side of the service protocol
// over TCP, run in-process (NodeServer) or as its own program
// (velmio-node-peer).
//
// A connection reads the client's hello (an event carries every field) and
// answers each command frame, sending its own hello with its first reply:
//   5 speed test   -> 5: u8 flag, with flag 10 four u32 values
//   4 DB command   -> 4: u32 0, name, u8 count, pairs.
//                    "user_client_download_qrcode": "json" {"context": the
//                    request's "context"}; "user_post_log": recorded,
//                    {"ret":0}; other names a scripted answer, by default
//                    "json" {"ret":0}
//   6 stream       -> 6: u32 0, name, u8 0, u8 count, pairs, u32 n, data.
//                    "user_download" serves packs of the files given (the
//                    request's pairs "sha256", "seek" and "len", or a "json"
//                    pair holding them): "json" {"sha256", "ret": 0, "seek"}
//                    and the bytes; an unknown hash or a seek past the end:
//                    "ret" 1, no data
//
// Connections run on the connection loop the relay server uses too
// (peerLoop.h), with its limits: a deadline for the hello and first command,
// caps on waiting and open connections, a pause after an accept error, and a
// recent window of events.
//
// Pair values appear in the log as length and tag only (SessionTag).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/peer/peerLoop.h"

namespace peer {

class NodeConn;

using NodePairList = std::vector<std::pair<std::string, std::string>>;

// Switches; SetBehaviour applies them from the next frame on.
struct NodeBehaviour {
    bool bSilent = false;         // read everything, answer nothing
    bool bCloseAtAccept = false;  // close every new connection at once
    bool bBadHello = false;       // the server's hello is garbage
    // The readiness reply's context; empty: the request's own.
    std::string strContext;
    // Answers of these commands wait for Release (5, 4 or 6).
    bool bHoldSpeed = false;
    bool bHoldDb = false;
    bool bHoldStream = false;
    // Speed tests answered per connection before the server stops (-1: all).
    int nSpeedAnswers = -1;
    // Close a connection once it has received this many frames (0: never).
    int nCloseAfterFrames = 0;
    // Every Nth pack of "user_download" is not answered (0: none).
    int nDropEveryPack = 0;
    // The pack at this seek goes out with its first byte flipped (-1: none).
    int64_t llCorruptSeek = -1;
    // The pack at this seek goes out one byte longer (-1: none).
    int64_t llLongSeek = -1;
    // Packs answered in all before the rest go unanswered (-1: all).
    int nStopAfterPacks = -1;
    // Every answer waits this long before it goes out (ms).
    int nDelayMs = 0;
    uint8_t nSpeedFlag = 10;
    uint32_t nSpeed[4] = {100, 200, 300, 400};
};

struct NodeEvent {
    enum Kind {
        kListening,  // nValue: port
        kAccepted,
        kHello,     // vtFields: lang, user id, client type, mid, channel, version, ips
        kCmd,       // a command received; nValue: command, strName
        kAnswered,  // an answer sent; nValue: command, strName
        kHeld,      // an answer held; nValue: command
        kIgnored,
        kPostLog,           // "user_post_log": pairs in vtPairs
        kClosed,            // nValue: 1 when the peer closed it
        kError,             // bad hello, frame or stream: the connection is closed
        kAcceptError,       // accepting failed (out of descriptors); nValue: errno
        kHandshakeTimeout,  // closed before its first command: its time ran out
                            // (nValue 0) or newer ones pushed it out (nValue 1)
        kOverCapacity,      // a new connection closed at once: too many open
        kKindCount
    };
    Kind kind = kError;
    uint64_t nConn = 0;
    uint32_t nValue = 0;
    std::string strName;
    std::string strLine;
    std::vector<std::string> vtFields;
    NodePairList vtPairs;  // for tests; the log line shows tags only
};

struct NodeConfig {
    std::string strListen = "127.0.0.1:0";
    // Every event as it happens, one call at a time.
    std::function<void(const NodeEvent&)> fnLog;
    // Limits that keep the server up under load (as the relay server's).
    int nHandshakeMs = 10000;     // hello and first command must be in by then (0: no limit)
    int nMaxPending = 256;        // connections before their first command
    int nMaxConnections = 4096;   // connections at once
    int nAcceptBackoffMs = 100;   // the pause after an accept error
    size_t nEventWindow = 10000;  // the most recent events kept
};

class NodeServer {
public:
    explicit NodeServer(NodeConfig config = {});
    ~NodeServer();
    NodeServer(const NodeServer&) = delete;
    NodeServer& operator=(const NodeServer&) = delete;

    // Binds, listens and starts the accepting thread. 0 or -errno.
    int Start();
    // Wakes and joins every thread; held answers are dropped. Safe twice.
    void Stop();
    uint16_t Port() const { return m_loop.Port(); }
    std::string Address() const;

    void SetBehaviour(const NodeBehaviour& b);
    NodeBehaviour GetBehaviour() const;
    // The answer of a DB or stream command name: its pairs (and for 6 data).
    void SetAnswer(const std::string& strName, NodePairList pairs, std::string strData = {});
    // A file served by "user_download" under its hash.
    void AddFile(const std::string& strHash, std::string strBytes);
    // Sends every held answer, in order; with nCmd only those of that command.
    void Release(int nCmd = 0);
    size_t HeldCount() const;
    // A raw frame (any command, any payload) to every live connection,
    // behind what each has queued.
    void SendRaw(uint8_t nCmd, const std::string& strPayload);
    // Closes every live connection.
    void CloseAll();

    size_t AcceptCount() const { return m_nAccepted.load(); }
    // Connections whose thread has not been joined yet.
    size_t ConnectionCount() const { return m_loop.ConnectionCount(); }
    // The most recent events (at most nEventWindow), in order.
    std::vector<NodeEvent> Events() const;
    bool WaitEvent(const std::function<bool(const NodeEvent&)>& pred, int ms, NodeEvent* out = nullptr) const;
    // Kept events for which pred holds.
    size_t CountEvents(const std::function<bool(const NodeEvent&)>& pred) const;
    // Events of this kind since the start, also those no longer kept.
    uint64_t Count(NodeEvent::Kind kind) const { return m_events.Count(kind); }

    // For the connections.
    void Emit(NodeEvent e);
    bool Answer(const std::string& strName, NodePairList* pPairs, std::string* pData) const;
    bool File(const std::string& strHash, std::string* pBytes) const;
    // "user_download" requests received per seek, and the count of packs
    // answered so far (every connection).
    std::map<int64_t, int> PackRequests() const;
    void CountPackRequest(int64_t llSeek);
    bool TakePackAnswer(int nLimit);
    void Hold(std::shared_ptr<NodeConn> conn, uint8_t nCmd, std::string strPayload);

private:
    struct Held {
        std::weak_ptr<NodeConn> conn;
        uint8_t nCmd;
        std::string strPayload;
    };

    NodeConfig m_config;
    EventWindow<NodeEvent> m_events;
    mutable std::mutex m_lock;  // behaviour, answers, files, packs, held answers
    NodeBehaviour m_behaviour;
    std::map<std::string, std::pair<NodePairList, std::string>> m_answers;
    std::map<std::string, std::string> m_files;
    std::map<int64_t, int> m_packRequests;
    int m_nPacksAnswered = 0;
    std::vector<Held> m_held;
    std::atomic<size_t> m_nAccepted{0};
    PeerLoop m_loop;
    bool m_bStarted = false;
};

// Builders of node payloads, for tests and the server.
std::string NodeStr(const std::string& s);
std::string NodeU32(uint32_t v);

}  // namespace peer
