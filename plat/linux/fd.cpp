// Linux descriptors.
#include "plat/fd.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace plat {

int CloseFd(int fd) {
    if (fd < 0) return -EBADF;
    // Linux releases the descriptor even when close reports EINTR; retrying
    // could close a descriptor another thread has just been given.
    if (close(fd) != 0 && errno != EINTR) return -errno;
    return 0;
}

int ShutdownSend(int fd) {
    return shutdown(fd, SHUT_WR) == 0 ? 0 : -errno;
}

}  // namespace plat
