// Linux facts of the platform layer.
#include "plat/platform.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

namespace plat {

int ProcessorCount() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

std::string MachineName() {
    utsname u{};
    if (uname(&u) != 0) return {};
    return u.machine;
}

int HostName(std::string* out) {
    out->clear();
    char buf[260] = {};
    if (gethostname(buf, 259) != 0) return -errno;
    buf[259] = '\0';
    *out = buf;
    return 0;
}

}  // namespace plat
