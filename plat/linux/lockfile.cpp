// Linux lock files.
#include "plat/lockfile.h"

#include <fcntl.h>
#include <unistd.h>

#include "plat/file.h"

namespace plat {

int TryLockFile(const char* path, int* fd) {
    int rc = OpenFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600, fd);
    if (rc != 0) return rc;
    rc = LockFile(*fd, true, false);
    if (rc != 0) {
        close(*fd);
        *fd = -1;
    }
    return rc;
}

}  // namespace plat
