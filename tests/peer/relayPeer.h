// The relay server that tests talk to: the relay side of the service protocol
// over TCP, run in-process (RelayServer) or as its own program
// (velmio-relay-peer).
//
// A connection goes through these steps:
//   1. the client's hello, then the server's own hello with its first reply;
//      each direction switches to its sender's session key after its hello;
//   2. one command frame: 10 with first byte 1 (login: user, pass,
//      connect_data, rang, profession, node_id) or 2 (session text), or 30
//      with first byte 11 or 12 and the login node's "a.b.c.d:port" before the
//      same fields (through a transfer node);
//   3. the answer, command 10: result 0 then, for a login only, the session
//      text, the config JSON {"vpn":"<settings>"}, the tunnel address and the
//      two DNS servers (4 bytes each, network order); or a refusal (one
//      non-zero byte), after which the server closes the connection;
//   4. data mode: VPN frames (u32 length, u8 type, payload). Type 2 is a delay
//      test (five u32: code, four values): 5 is answered with 6, 7 with 8, and
//      an idle connection gets the server's own test 2 (its keep-alive),
//      answered by the client with 3 and ended by the server with 4 (the
//      values of 3). Type 6 is a tunnel packet followed by a
//      u32 sequence number; the server numbers what it sends with one counter
//      per session, across all the session's connections. Type 5 with the
//      payload "logout" ends the session, from either side.
//
// Sessions outlive connections: they live in a RelaySessionStore, which
// several servers of one test may share, so a session made on one server can
// be joined on another. A closed connection leaves its session (as a logout
// of that connection only); the session stays joinable until a logout frame.
//
// The log never holds a session text, a password or another login text in
// the clear: a password appears as its length, the others as their length
// and a short hash (SessionTag).
//
// Every thread is stopped by waking it and joining it.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer/peerLoop.h"

namespace peer {

class RelayConn;
class RelaySession;
class RelayServer;

// Results in the first byte of a command-10 answer.
enum RelayResult : uint8_t {
    kRelayAccepted = 0,
    kRelayLoginRefused = 1,    // refused login, or wrong user or password
    kRelaySessionRefused = 2,  // unknown or ended session, or wrong login node
    kRelayBadRequest = 3,      // unknown first byte or unreadable login node address
};

// What the server does with the tunnel packets it receives.
enum class PacketMode { kDrop, kEcho, kCallback };

// Switches that make the server misbehave on purpose; they can be changed
// while it runs (SetBehaviour) and apply from the next frame on.
struct RelayBehaviour {
    bool bRefuseLogin = false;    // answer every login (1, 11) with kRelayLoginRefused
    bool bRefuseSession = false;  // answer every session (2, 12) with kRelaySessionRefused
    bool bSilent = false;         // read everything, send nothing at all
    int nDelayMs = 0;             // hold command answers and delay-test answers this long
    int nCloseAfterFrames = 0;    // reset a connection once it has received this many
                                  // VPN frames in data mode (0: never)
    bool bCloseOnce = false;      // nCloseAfterFrames resets one connection only, then is spent
    bool bReorder = false;        // send tunnel packets in swapped pairs (1, 0, 3, 2, ...)
    int64_t nSkipSeq = -1;        // the session's numbering steps over this number (a packet
                                  // lost on the way): the packet due to carry it gets the next
    // Plain bytes (VPN frames as a test builds them, good or bad) enciphered
    // into the stream right behind an accepted login's answer and sent in the
    // same write.
    std::vector<uint8_t> vtGlueAfterLogin;
};

// One thing the server did, for the log and for tests to wait on.
struct RelayEvent {
    enum Kind {
        kListening,         // nValue: the bound port
        kAccepted,          // a new connection
        kHello,             // the client's hello was read
        kLogin,             // login accepted; nValue: the command (10 or 30)
        kSessionJoined,     // session joined; nValue: the command
        kRefused,           // nValue: the result sent
        kIgnored,           // a frame left unanswered (silent, unknown command or type)
        kControlRecv,       // delay-test frame received; nValue: code, nValue2: first value
        kControlSent,       // delay-test frame sent; nValue: code, nValue2: first value
        kProbeAnswered,     // the client answered the server's test; nValue: round trip ms
        kDataRecv,          // tunnel packet received; nValue: its sequence, nValue2: length
        kDataSent,          // tunnel packet sent; nValue: its sequence, nValue2: length
        kLogoutRecv,        // the client's logout frame
        kLogoutSent,        // the server's logout frame
        kClosed,            // a connection ended; nValue: 1 when the peer closed it
        kError,             // bad hello, frame or stream: the connection is closed
        kAcceptError,       // accepting failed (out of descriptors); nValue: errno
        kHandshakeTimeout,  // closed before its first command was answered: its
                            // time ran out (nValue 0) or newer ones pushed it
                            // out (nValue 1)
        kOverCapacity,      // a new connection closed at once: too many open
        kKindCount
    };
    Kind kind = kError;
    uint64_t nConn = 0;  // connection number, 0 for the server itself
    uint32_t nValue = 0;
    uint32_t nValue2 = 0;
    std::string strSession;  // the session's tag (length and hash), never its text
    std::string strLine;     // the whole log line
    // kLogin, and kRefused of a login: user, connect_data, rang, profession
    // and node_id as received, for tests to check; never printed. The
    // password is not kept.
    std::vector<std::string> vtFields;
};

// Settings of a server, fixed at Start.
struct RelayConfig {
    std::string strListen = "127.0.0.1:0";              // IPv4 address and port; port 0: any
    std::string strVpn = "3,1,16800,500,400,25,2,100";  // the "vpn" member of the config
    std::string strTunnelAddr = "10.77.0.2";
    std::string strDns1 = "10.77.0.1";
    std::string strDns2 = "10.77.0.1";
    // When strUser is not empty a login must carry this user and strPass.
    std::string strUser;
    std::string strPass;
    PacketMode packetMode = PacketMode::kEcho;
    // With kCallback: every received packet (session text, bytes, its
    // sequence). Runs on the connection's thread; it may call
    // RelaySessionStore::SendPacket.
    std::function<void(const std::string& strSession, const uint8_t* p, size_t n, uint32_t nSeq)> fnPacket;
    // Every event as it happens (also kept in the server's record list).
    // Called from the server's threads, one call at a time.
    std::function<void(const RelayEvent&)> fnLog;
    // Makes the session text of a new login (unset: 32 random hex digits); a
    // text that is empty or already in use gets the login refused.
    std::function<std::string()> fnNewSession;
    int nProbeIdleMs = 10000;  // the server's own test after this long idle (0: never)
    int nReorderHoldMs = 100;  // how long a lone packet waits for a partner when reordering
    int nDrainMs = 1000;       // how long an ending connection waits for the peer's close
    // Limits that keep the server up under load:
    int nHandshakeMs = 10000;     // hello and first command must be in by then (0: no limit)
    int nMaxPending = 256;        // connections before their first answer; a newer one
                                  // beyond this closes the oldest of them
    int nMaxConnections = 4096;   // connections at once; one beyond is closed at once
    int nAcceptBackoffMs = 100;   // the pause after an accept error (out of descriptors)
    size_t nEventWindow = 10000;  // the most recent events kept (Events, WaitEvent);
                                  // every kind is counted from the start (Count)
    // No event and no log line per tunnel packet (kDataRecv, kDataSent):
    // they are only counted. For traffic at speed.
    bool bQuietData = false;
};

// Sessions shared by the servers of one test.
class RelaySessionStore {
public:
    RelaySessionStore();
    ~RelaySessionStore();
    RelaySessionStore(const RelaySessionStore&) = delete;
    RelaySessionStore& operator=(const RelaySessionStore&) = delete;

    // Sends a tunnel packet to the session's client, numbered by the session's
    // counter, on the connection that delivered a packet last (else its first
    // live one). False when the session is unknown or has no live connection.
    bool SendPacket(const std::string& strSession, const void* p, size_t n);

    // Ends a session from the server's side: a logout frame goes to the client
    // on one of its connections, then every connection of the session closes.
    // False when the session is unknown.
    bool Logout(const std::string& strSession);

    // Whether the session exists (logged in and not logged out).
    bool Has(const std::string& strSession) const;
    size_t Count() const;
    // Live connections of the session (0 when unknown).
    size_t ConnectionCount(const std::string& strSession) const;

    // For the servers: make, find and end sessions.
    // Null when the text is already in use.
    std::shared_ptr<RelaySession> Create(const std::string& strSession, const std::string& strLoginNode);
    std::shared_ptr<RelaySession> Find(const std::string& strSession) const;
    // Takes the session out of the store, marks it ended and ends its
    // connections, after a logout frame on one of them when bSendLogout.
    void EndSession(const std::shared_ptr<RelaySession>& session, bool bSendLogout);

private:
    mutable std::mutex m_lock;
    std::vector<std::shared_ptr<RelaySession>> m_vtSessions;
};

class RelayServer {
public:
    // A null store gives the server one of its own.
    explicit RelayServer(RelayConfig config, std::shared_ptr<RelaySessionStore> store = nullptr);
    ~RelayServer();  // Stop
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // Binds, listens and starts the accepting thread. 0 or -errno (-EINVAL for
    // an address text that is not "a.b.c.d:port").
    int Start();
    // Wakes and joins every thread of the server; its connections close (their
    // sessions stay in the store). Safe to call twice; not from a callback.
    void Stop();

    uint16_t Port() const { return m_loop.Port(); }
    // "a.b.c.d:port" of the bound socket: the login node address that
    // commands 30 name.
    std::string Address() const;

    void SetBehaviour(const RelayBehaviour& behaviour);
    RelayBehaviour GetBehaviour() const;
    // For a connection that reached nCloseAfterFrames: whether it closes now
    // (with bCloseOnce only the first one does, and the switch is spent).
    bool TakeCloseSwitch();
    // The "vpn" member of the config in later login answers.
    void SetVpnSettings(const std::string& strVpn);
    std::string VpnSettings() const;

    RelaySessionStore& Store() { return *m_store; }
    const std::shared_ptr<RelaySessionStore>& StorePtr() const { return m_store; }

    // The most recent events (at most nEventWindow), in order.
    std::vector<RelayEvent> Events() const;
    // Events of this kind since the start, also those no longer kept.
    uint64_t Count(RelayEvent::Kind kind) const;
    // Connections whose thread has not been joined yet (a thread is joined
    // soon after its connection ends).
    size_t ConnectionCount() const;
    // Waits up to ms for an event (also one already kept) for which pred
    // holds; copies it into *out when given. False on time-out.
    bool WaitEvent(const std::function<bool(const RelayEvent&)>& pred, int ms,
                   RelayEvent* out = nullptr) const;

    // For the connections.
    const RelayConfig& Config() const { return m_config; }
    void Emit(RelayEvent event);
    // Counts an event of this kind that is not kept (quiet data).
    void CountOnly(RelayEvent::Kind kind);
    uint32_t TunnelAddr() const { return m_nTunnelAddr; }  // network order
    uint32_t Dns1() const { return m_nDns1; }
    uint32_t Dns2() const { return m_nDns2; }

private:
    RelayConfig m_config;
    std::shared_ptr<RelaySessionStore> m_store;
    EventWindow<RelayEvent> m_events;
    mutable std::mutex m_lock;  // behaviour, VPN settings
    RelayBehaviour m_behaviour;
    std::string m_strVpn;
    uint32_t m_nTunnelAddr = 0;
    uint32_t m_nDns1 = 0;
    uint32_t m_nDns2 = 0;
    PeerLoop m_loop;
    bool m_bStarted = false;
};

// The tag that stands for a session text in the log: "#" and 8 hex digits of
// a hash, then the length ("#1f2e3d4c/32").
std::string SessionTag(const std::string& strSession);

// Parses "a.b.c.d:port" (port 0 to 65535). False when the text is not that.
bool ParseHostPort(const std::string& strText, sockaddr_in* pAddr);

}  // namespace peer
