// Sockets of the platform layer: opening, binding, sending and receiving on
// UDP and TCP sockets, waiting with poll (descriptors above 1024 are fine),
// IPv4 address texts and name resolution through getaddrinfo, a wake
// descriptor that a wait can watch beside its sockets, and the check of which
// UDP ports are bound on the machine.
//
// Every descriptor is opened close-on-exec; -1 means "no socket". SIGPIPE is
// ignored for the whole process once the first socket is opened, and every
// send carries MSG_NOSIGNAL. Functions return 0 or -errno; those that move
// bytes return the count (>= 0) or -errno. EINTR is retried.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace plat {

// Ignores SIGPIPE for the process; done once, further calls do nothing.
void IgnoreSigpipe();

// socket(family, type | SOCK_CLOEXEC, protocol) into *fd. 0 or -errno.
int OpenSocket(int family, int type, int protocol, int* fd);

// shutdown of the sending side (errors ignored), then close. Nothing for -1.
void CloseSocket(int fd);

int Bind(int fd, const sockaddr_in& addr);
int Connect(int fd, const sockaddr_in& addr);
// Connects within ms milliseconds (negative: a blocking connect without
// limit): the socket goes non-blocking for the connect and back to blocking
// after it. 0, -ETIMEDOUT when no answer came in time, or the connect's
// -errno.
int ConnectTimeout(int fd, const sockaddr_in& addr, int ms);
// SO_RCVTIMEO and SO_SNDTIMEO in milliseconds; 0 or less means no limit. A
// receive or send that runs out of time then fails with -EAGAIN.
int SetSocketTimeouts(int fd, int recvMs, int sendMs);
int Listen(int fd, int backlog);
// accept4 with SOCK_CLOEXEC; the peer's address into *peer when not null.
int Accept(int fd, int* client, sockaddr_in* peer);

int SetIntOption(int fd, int level, int name, int value);
int GetIntOption(int fd, int level, int name, int* value);
int SetNonBlocking(int fd, bool on);
// SO_BINDTODEVICE: the socket's traffic leaves and enters through that
// interface only (needs CAP_NET_RAW).
int BindToDevice(int fd, const char* ifname);
// The address the socket is bound to.
int LocalAddress(int fd, sockaddr_in* addr);

// sendto with MSG_NOSIGNAL (and MSG_DONTWAIT when dontWait). Bytes or -errno.
long SendTo(int fd, const void* data, size_t n, const sockaddr_in& to, bool dontWait);
// send with MSG_NOSIGNAL (and MSG_DONTWAIT when dontWait). Bytes or -errno.
long Send(int fd, const void* data, size_t n, bool dontWait);
// recvfrom; the sender into *from when not null. Bytes or -errno.
long RecvFrom(int fd, void* buf, size_t n, sockaddr_in* from, bool dontWait);
// recv. Bytes (0 = the peer closed) or -errno.
long Recv(int fd, void* buf, size_t n, bool dontWait);

// Readiness of one descriptor after a wait.
enum PollResult : int {
    kPollReadable = 1,  // data (or an end of stream) can be read
    kPollError = 2,     // POLLERR, POLLHUP or POLLNVAL
};

// Waits up to ms milliseconds (negative: no limit) for fd to become readable.
// 0 on time-out, else a mask of PollResult bits, or -errno.
int WaitReadable(int fd, int ms);

// Waits up to ms milliseconds (negative: no limit) for fd to take more bytes
// to send. 0 on time-out, else kPollReadable for writable (or kPollError),
// or -errno.
int WaitWritable(int fd, int ms);

// Waits up to ms milliseconds for any of fds[0..count) to become readable.
// Returns the index of the first ready descriptor, count on time-out, or
// -errno. A descriptor of -1 is never ready.
int WaitAnyReadable(const int* fds, int count, int ms);

// A wake descriptor (an eventfd): Wake makes it readable until Drain.
int OpenWake(int* fd);
void Wake(int fd);
void DrainWake(int fd);

// Dotted IPv4 text (the forms inet_aton takes) to an address in network
// order. 0, or -EINVAL when the text is not an address.
int ParseIPv4(const char* text, uint32_t* addrNet);

// The first IPv4 address of host (a name or a dotted address) through
// getaddrinfo. 0, or -ENOENT when the name does not resolve.
int ResolveIPv4(const char* host, uint32_t* addrNet);

// Text of a 16-byte IPv6 address (inet_ntop) into out (at least 46 bytes).
int IPv6Text(const void* addr16, char* out, size_t n);

// Whether a socket of the machine holds local UDP port `port` (host order),
// read from a table in the form of /proc/net/udp at `path`. The system's
// own table (that path) is asked of the kernel's socket diagnostics, which
// list a bound socket even while others come and go; the file is read only
// when they do not answer. 1 when bound, 0 when not, -errno when the table
// cannot be read.
int UdpPortBound(uint16_t port, const char* path = "/proc/net/udp");

// Who holds local UDP port `port` (host order), by the same table: sockets
// bound to addrNet (network order) or to 0.0.0.0 count, and with addrNet 0
// every socket of the port counts. kUdpPortFree when none holds it,
// kUdpPortOurs when each that does belongs to this process's effective user
// or to root, kUdpPortOthers when one belongs to another user (or its owner
// cannot be read from its line); -errno when the table cannot be read.
enum { kUdpPortFree = 0, kUdpPortOurs = 1, kUdpPortOthers = 2 };
int UdpPortHolder(uint16_t port, uint32_t addrNet = 0, const char* path = "/proc/net/udp");

}  // namespace plat
