// The kernel's random source.
//
// Session keys and padding of the service protocol are drawn from here, never
// from rand(): a peer must not be able to predict a key from earlier bytes.
#pragma once

#include <cstddef>

namespace plat {

// Fills n bytes at p from the kernel's random source (getrandom). 0 or -errno;
// on failure the bytes at p are unspecified.
int RandomBytes(void* p, size_t n);

}  // namespace plat
