// Local endpoints: Unix sockets of type SOCK_SEQPACKET (one message per send)
// named in the user's runtime folder, $XDG_RUNTIME_DIR/velmio/ (or
// /tmp/velmio-<uid>/ where the session has no runtime folder).
//
// The folder is created with mode 0700 and used only when it is a real
// directory owned by this user and closed to everyone else. Both sides check
// the other's user id (SO_PEERCRED): a peer that runs as another user is
// refused, so neither lines nor commands cross between users. An endpoint's
// name is a single file name (no "/", not "." or "..").
#pragma once

#include <cstddef>
#include <string>

namespace plat {

// The runtime folder with its trailing "/": base + "velmio/" where base is
// $XDG_RUNTIME_DIR, or `base` when it is not null (tests); without either,
// "/tmp/velmio-<uid>/". Created when missing. 0; -EPERM when the folder is
// not ours alone.
int RuntimeFolder(std::string* out, const char* base = nullptr);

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

}  // namespace plat
