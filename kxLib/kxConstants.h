// Values of the system's formats that are ours to choose, fixed here once.
//
// The client and the test peers both read them from this header, so a change
// here changes what is on the wire and in stored files: the golden vectors in
// the tests (made by the independent reference under tests/reference/) pin
// every value.
#pragma once

#include <cstdint>

namespace kx {

// ---- stream cipher of the service protocol --------------------------------

// ---- TEA buffer ciphers of stored files ------------------------------------

}  // namespace kx
