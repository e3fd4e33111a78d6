// The kernel's random source through getrandom(2).
#include "plat/random.h"

#include <sys/random.h>

#include <cerrno>

namespace plat {

int RandomBytes(void* p, size_t n) {
    auto* out = static_cast<unsigned char*>(p);
    while (n > 0) {
        ssize_t got = getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        out += got;
        n -= static_cast<size_t>(got);
    }
    return 0;
}

}  // namespace plat
