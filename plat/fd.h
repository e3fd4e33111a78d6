// Descriptors of the platform layer: closing one, ending a socket's sending side.
// -1 means "no descriptor"; 0 is a valid one.
#pragma once

namespace plat {

// Closes fd (EINTR is not retried: the descriptor is gone either way). 0 or -errno.
int CloseFd(int fd);

// shutdown(fd, SHUT_WR). 0 or -errno.
int ShutdownSend(int fd);

}  // namespace plat
