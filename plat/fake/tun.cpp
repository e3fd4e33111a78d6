// The test double of a tun device: a SOCK_SEQPACKET socket pair.
#include <sys/socket.h>

#include <cerrno>

#include "plat/tun.h"

namespace plat {

int FakeTunOpen(int* deviceFd, int* stackFd) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -errno;
    *deviceFd = sv[0];
    *stackFd = sv[1];
    return 0;
}

}  // namespace plat
