// Local endpoints: Unix sockets named in the user's runtime folder,
// $XDG_RUNTIME_DIR/velmio/ (or /tmp/velmio-<uid>/ where the session has no
// runtime folder). Two forms: SOCK_SEQPACKET (one message per send; the
// window log) and SOCK_STREAM (the command channel, whose messages can be
// larger than a socket buffer), the latter with a server thread that serves a
// listener and its clients.
//
// The folder is created with mode 0700 and used only when it is a real
// directory owned by this user and closed to everyone else. Both sides check
// the other's user id (SO_PEERCRED): a peer that runs as another user is
// refused, so neither lines nor commands cross between users. An endpoint's
// name is a single file name (no "/", not "." or "..").
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace plat {

// The runtime folder with its trailing "/": base + "velmio/" where base is
// $XDG_RUNTIME_DIR, or `base` when it is not null (tests); without either,
// "/tmp/velmio-<uid>/". Created when missing. 0; -EPERM when the folder is
// not ours alone.
int RuntimeFolder(std::string* out, const char* base = nullptr);
// From now on RuntimeFolder without a base gives folder (ending in "/"): a
// root tunnel serving a user lives in that user's. Before threads start.
void SetRuntimeFolderOverride(const std::string& folder);

// Binds and listens on folder + name, replacing a stale socket file. 0 or -errno.
int EndpointListen(const std::string& folder, const char* name, int* fd);

// Connects to folder + name; -EPERM when the listener runs as another user,
// -EAGAIN when its queue stays full for a moment (it takes no one).
int EndpointConnect(const std::string& folder, const char* name, int* fd);

// Accepts one peer; a peer of another user is closed and -EPERM returned.
int EndpointAccept(int listenFd, int* client);

// Sends one message, waiting at most ms milliseconds for room. Bytes, or
// -ETIMEDOUT, -EPIPE / -ECONNRESET when the peer is gone, or another -errno.
long EndpointSend(int fd, const void* data, size_t n, int ms);

// Receives one message, waiting at most ms milliseconds (negative: no limit).
// Bytes (0 = the peer closed), -ETIMEDOUT, or -errno.
long EndpointRecv(int fd, void* buf, size_t n, int ms);

// Closes an endpoint descriptor; nothing for -1.
void EndpointClose(int fd);

// ---- stream endpoints ----------------------------------------------------
//
// A stream endpoint takes peers of its own effective user, of root, and of
// one further user when one is named (a root process serving that user).
// Every other peer is refused on both sides: the listener closes it, the
// connecting side gives up with -EPERM.

inline constexpr uint32_t kNoUid = 0xFFFFFFFF;

// Who is at the other end (SO_PEERCRED).
struct PeerCred {
    int pid = -1;
    uint32_t uid = kNoUid;
};

// Whether a peer of user `uid` is taken: our own effective uid, 0, or extraUid.
bool StreamPeerAllowed(uint32_t uid, uint32_t extraUid);

// The runtime folder of another user, for a root process serving it: base +
// "velmio/" (base null: "/run/user/<uid>/" when that exists, else
// "/tmp/velmio-<uid>/"), created for that user when missing; it must be a
// real folder owned by that user (or by root) and closed to others.
// 0 or -errno (-EPERM when it is not).
int RuntimeFolderFor(uint32_t uid, std::string* out, const char* base = nullptr);

// Gives the socket file at path to user uid without following a link: it
// must be a socket with a single name (-EINVAL for anything else, a link
// too). 0 or -errno.
int GiveSocketFileTo(const char* path, uint32_t uid);

// Binds and listens on folder + name (replacing a stale socket file); with
// ownerUid the socket file is given to that user so that it may connect.
int StreamListen(const std::string& folder, const char* name, uint32_t ownerUid, int* fd);

// Connects to folder + name: -ENOENT or -ECONNREFUSED when nobody listens,
// -EPERM when the listener runs as a user not taken, -EAGAIN when its queue
// stays full for a moment. The peer into *peer when given.
int StreamConnect(const std::string& folder, const char* name, uint32_t extraUid, int* fd,
                  PeerCred* peer = nullptr);

// Writes all n bytes within ms milliseconds: n, -ETIMEDOUT, -EPIPE /
// -ECONNRESET when the peer is gone, or another -errno.
long StreamWriteAll(int fd, const void* data, size_t n, int ms);
// Reads exactly n bytes within ms: n, 0 when the peer closed first,
// -ETIMEDOUT, or -errno.
long StreamReadFull(int fd, void* buf, size_t n, int ms);
// True when a connection that should be quiet is readable or hung up: the
// peer closed it (or sent what it never should).
bool StreamStale(int fd);

// The server side of a stream endpoint: one thread waits (epoll) on the
// listener and on every client, reads without blocking and hands the bytes
// to its events, all on that thread.
class StreamServer {
public:
    class Events {
    public:
        virtual ~Events() = default;
        // Bytes of client id, as they came (any split).
        virtual void OnData(uint64_t id, const uint8_t* data, size_t n) = 0;
        // The client is gone (it closed, failed, or Close was called).
        virtual void OnClosed(uint64_t id) = 0;
        // A peer of a user not taken was closed at once.
        virtual void OnRefused(const PeerCred& peer) {}
    };

    StreamServer() = default;
    ~StreamServer() { Stop(); }
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    // Takes the listener (closed by Stop) and starts the thread. 0 or -errno.
    int Start(int listenFd, uint32_t extraUid, Events* events);
    // Only from the events (the server's thread): queues bytes for a client
    // (written at once when they fit), and ends a client after what is queued.
    void Send(uint64_t id, const void* data, size_t n);
    void Close(uint64_t id);
    // Wakes and joins the thread, closes the clients and the listener.
    void Stop();
    // Clients now connected; the server's thread only.
    size_t ClientCount() const { return m_mapClients.size(); }

private:
    struct Client {
        int fd = -1;
        std::vector<uint8_t> out;  // bytes not yet written
        bool bClosing = false;
    };
    void Run();
    void Accept();
    void Read(uint64_t id);
    void Flush(uint64_t id);
    void Drop(uint64_t id);

    int m_nListen = -1;
    int m_nEpoll = -1;
    int m_nWake = -1;
    uint32_t m_nExtraUid = kNoUid;
    Events* m_pEvents = nullptr;
    std::map<uint64_t, Client> m_mapClients;
    uint64_t m_nNextId = 1;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

}  // namespace plat
