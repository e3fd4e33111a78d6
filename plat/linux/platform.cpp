// Linux facts of the platform layer.
#include "plat/platform.h"

#include <sys/utsname.h>
#include <unistd.h>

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

}  // namespace plat
