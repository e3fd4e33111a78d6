// Process-wide facts of the platform layer: how many processors there are and
// how errors are reported (0 or -errno from every plat function).
#pragma once

namespace plat {

// Number of online processors, at least 1.
int ProcessorCount();

}  // namespace plat
