// Linux facts of the platform layer.
#include "plat/platform.h"

#include <unistd.h>

namespace plat {

int ProcessorCount() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace plat
