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

// Additive constant of the 32-round block function (the golden ratio, 2^32 / phi).
inline constexpr std::uint32_t kTeaDelta32 = 0x9E3779B9;
// Additive constant of the 8-round block function: the low word of the 64-bit
// golden ratio 0x9E3779B97F4A7C15, so it differs from the 32-round one.
inline constexpr std::uint32_t kTeaDelta8 = 0x7F4A7C15;
// Tail constant: each of the last (length mod 8) bytes of a buffer is XORed
// with it and with the matching byte of the last whole block (or of the key).
inline constexpr std::uint8_t kTeaTail = 0xA5;

}  // namespace kx
