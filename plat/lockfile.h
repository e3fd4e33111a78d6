// Lock files of the platform layer: exclusive flock locks held through an
// open descriptor (the runtime folder they live in is plat/endpoint.h's).
#pragma once

namespace plat {

// Creates (0600) or opens path (never through a symbolic link) and takes an
// exclusive flock without waiting; *fd keeps the lock until it is closed.
// 0, -EWOULDBLOCK when another open file holds it, or -errno.
int TryLockFile(const char* path, int* fd);

}  // namespace plat
