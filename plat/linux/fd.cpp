// Linux descriptors.
#include "plat/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "plat/clock.h"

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

int MakePipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fds[0] = fds[1] = -1;
        return -errno;
    }
    return 0;
}

int ReadFd(int fd, void* buf, size_t n, size_t* done) {
    *done = 0;
    ssize_t r;
    do {
        r = read(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -errno;
    *done = static_cast<size_t>(r);
    return 0;
}

int WaitReadable(int fd, int64_t ms) {
    const int64_t end = ms < 0 ? 0 : MonotonicMs() + ms;
    for (;;) {
        int64_t left = ms < 0 ? -1 : end - MonotonicMs();
        if (ms >= 0 && left < 0) left = 0;
        struct pollfd pfd = {fd, POLLIN, 0};
        const int r = poll(&pfd, 1, left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left));
        if (r > 0) return 1;
        if (r == 0) {
            if (ms >= 0 && MonotonicMs() < end) continue;  // a wait cut short of a long time-out
            return 0;
        }
        if (errno != EINTR) return -errno;
    }
}

}  // namespace plat
