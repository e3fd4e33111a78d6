// Descriptors of the platform layer: closing one, ending a socket's sending
// side, pipes, reading and waiting for input.
// -1 means "no descriptor"; 0 is a valid one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

// Closes fd (EINTR is not retried: the descriptor is gone either way). 0 or -errno.
int CloseFd(int fd);

// shutdown(fd, SHUT_WR). 0 or -errno.
int ShutdownSend(int fd);

// pipe2 with O_CLOEXEC: fds[0] the read end, fds[1] the write end (both -1
// on failure). 0 or -errno.
int MakePipe(int fds[2]);

// One read of up to n bytes into buf, EINTR retried; *done = bytes read, 0 at
// the end of the input. 0 or -errno.
int ReadFd(int fd, void* buf, size_t n, size_t* done);

// Waits up to ms (negative: no limit) for fd to be readable or hung up: 1
// when it is, 0 after the time-out, or -errno. EINTR restarts the wait
// with the time left.
int WaitReadable(int fd, int64_t ms);

}  // namespace plat
