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
// Pair values appear in the log as length and tag only (SessionTag).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
        kPostLog,  // "user_post_log": pairs in vtPairs
        kClosed,
        kError,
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
    std::function<void(const NodeEvent&)> fnLog;
};

class NodeServer {
public:
    explicit NodeServer(NodeConfig config = {});
    ~NodeServer();
    NodeServer(const NodeServer&) = delete;
    NodeServer& operator=(const NodeServer&) = delete;

    int Start();
    void Stop();
    uint16_t Port() const { return m_nPort; }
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
    // A raw frame (any command, any payload) to every live connection.
    void SendRaw(uint8_t nCmd, const std::string& strPayload);
    // Closes every live connection.
    void CloseAll();

    size_t AcceptCount() const { return m_nAccepted.load(); }
    std::vector<NodeEvent> Events() const;
    bool WaitEvent(const std::function<bool(const NodeEvent&)>& pred, int ms, NodeEvent* out = nullptr) const;
    size_t CountEvents(const std::function<bool(const NodeEvent&)>& pred) const;

    // For the connections.
    void Emit(NodeEvent e);
    int StopFd() const { return m_nStopFd; }
    bool Answer(const std::string& strName, NodePairList* pPairs, std::string* pData) const;
    bool File(const std::string& strHash, std::string* pBytes) const;
    // "user_download" requests received per seek, and the count of packs
    // answered so far (every connection).
    std::map<int64_t, int> PackRequests() const;
    void CountPackRequest(int64_t llSeek);
    bool TakePackAnswer(int nLimit);
    void Hold(std::shared_ptr<NodeConn> conn, uint8_t nCmd, std::string strPayload);

private:
    void AcceptLoop();
    struct Held {
        std::weak_ptr<NodeConn> conn;
        uint8_t nCmd;
        std::string strPayload;
    };

    NodeConfig m_config;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_cv;
    NodeBehaviour m_behaviour;
    std::vector<NodeEvent> m_vtEvents;
    std::map<std::string, std::pair<NodePairList, std::string>> m_answers;
    std::map<std::string, std::string> m_files;
    std::map<int64_t, int> m_packRequests;
    int m_nPacksAnswered = 0;
    std::vector<Held> m_held;
    std::vector<std::shared_ptr<NodeConn>> m_conns;
    std::atomic<size_t> m_nAccepted{0};
    std::atomic<uint64_t> m_nNextConn{1};
    int m_nListenFd = -1;
    int m_nStopFd = -1;
    uint16_t m_nPort = 0;
    sockaddr_in m_addr{};
    std::thread m_thread;
    bool m_bStarted = false;
};

// Builders of node payloads, for tests and the server.
std::string NodeStr(const std::string& s);
std::string NodeU32(uint32_t v);

}  // namespace peer
