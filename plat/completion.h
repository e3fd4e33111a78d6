// Completion engine: started socket operations that each end in exactly one
// completion, collected by worker threads from one port.
//
// A port holds a queue of completions and the sockets registered with it. A
// worker calls Get() in a loop; every operation started on a socket of the
// port (a connect, a receive into one buffer, a gathered send) comes back from
// Get() exactly once, with the owner's key, the owner's CompletionOp, an error
// (0 or -errno) and the byte count. A completion is never delivered from
// inside the call that started the operation, even when the work was done at
// once (a send the kernel took whole, a refused connect): it is queued and a
// worker hands it out, so starters may run under their owner's lock.
//
// Meanings of a completion:
//   connect  error 0 when the connection stands, else the socket's error;
//   receive  bytes > 0 received into the buffer; 0 bytes with error 0 when the
//            peer shut its side down; a reset is an error;
//   send     every byte of every buffer written (bytes = the total), or an
//            error; a partial write is finished inside the port, never
//            reported, so a stream enciphered at queue time stays whole.
// SocketClose() ends the socket: it shuts it down, and every operation still
// pending completes with -ECANCELED. The descriptor itself is closed only once
// no worker holds the socket any longer, so an event meant for it can never
// reach a later socket that reuses the descriptor number.
//
// A stop marker is a completion with a null key and a null op (PostStop());
// each worker that receives one should end.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace plat {

// One started operation. The owner embeds it and gets the same pointer back
// in the completion; bytes and error are written when the operation ends, so
// the worker that hands it out reads them there. Post() writes nothing into it.
struct CompletionOp {
    uint32_t bytes = 0;
    int error = 0;
};

// What Get() hands out.
struct Completion {
    void* key = nullptr;
    CompletionOp* op = nullptr;
    int error = 0;
    uint32_t bytes = 0;
};

// One buffer of a gathered send.
struct SendBuffer {
    const void* data;
    uint32_t size;
};

// Most buffers one gathered send may carry.
constexpr int kMaxSendBuffers = 16;

class CompletionSocket;

class CompletionPort {
public:
    CompletionPort();
    ~CompletionPort();
    CompletionPort(const CompletionPort&) = delete;
    CompletionPort& operator=(const CompletionPort&) = delete;

    // Creates the port; 0 or -errno. Opening an open port does nothing.
    int Open();
    bool IsOpen() const;
    // Releases the port. Workers must have ended and every socket been closed.
    void Close();

    // Queues a completion of the caller's own; 0 or -errno.
    int Post(void* key, CompletionOp* op, int error, uint32_t bytes);
    // Queues one stop marker.
    int PostStop() { return Post(nullptr, nullptr, 0, 0); }

    // Waits up to timeoutMs (-1: no limit) for the next completion. 0 with *out
    // filled; -EAGAIN when the wait ended without one (time-out or a wake-up
    // with nothing to hand out); -EBADF when the port is not open.
    int Get(Completion* out, int timeoutMs);

    // A new non-blocking IPv4 TCP socket whose completions carry key; 0 or -errno.
    int OpenTcp(void* key, CompletionSocket** out);
    // Takes over an already connected socket descriptor (an accepted one);
    // start it with SocketConnected(). On failure the descriptor is closed.
    int Adopt(int fd, void* key, CompletionSocket** out);

private:
    friend class CompletionSocket;
    struct Impl;
    Impl* m_impl;
};

// Operation starters. Each returns 0 when the operation is under way (its one
// completion follows from Get()) or -errno when it could not be started (no
// completion follows). At most one connect, one receive and one send may be
// pending on a socket at a time (-EBUSY otherwise); a closed socket gives
// -ENOTCONN. The buffers belong to the operation until its completion.

// Binds to localAddr (network order; 0 = any) when it is not 0, sets
// TCP_NODELAY and connects without blocking.
int SocketConnect(CompletionSocket* s, const sockaddr_in& remote, uint32_t localAddr, CompletionOp* op);
// The connect of an adopted socket: completes with success.
int SocketConnected(CompletionSocket* s, CompletionOp* op);
int SocketRecv(CompletionSocket* s, void* data, uint32_t size, CompletionOp* op);
// Up to kMaxSendBuffers buffers, written in order as one stream.
int SocketSend(CompletionSocket* s, const SendBuffer* buffers, int count, CompletionOp* op);
// Shuts both directions down; pending operations then end as the kernel
// reports them (a receive with 0 bytes, a send with an error).
int SocketShutdown(CompletionSocket* s);
// Ends the socket (see the file comment). The pointer is invalid afterwards.
void SocketClose(CompletionSocket* s);
// The descriptor, for diagnostics and socket options.
int SocketFd(const CompletionSocket* s);

}  // namespace plat
