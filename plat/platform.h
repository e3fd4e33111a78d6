// Process-wide facts of the platform layer: how many processors there are and
// how errors are reported (0 or -errno from every plat function).
#pragma once

#include <string>

namespace plat {

// Number of online processors, at least 1.
int ProcessorCount();

// The machine's hardware name as the kernel reports it ("x86_64",
// "aarch64"); empty when it cannot tell.
std::string MachineName();

// The machine's host name (gethostname, at most 259 bytes) into *out; 0 or
// -errno, *out empty then.
int HostName(std::string* out);

}  // namespace plat
