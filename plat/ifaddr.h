// The machine's IPv4 interface addresses, as getifaddrs lists them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// One IPv4 address of one interface.
struct InterfaceIPv4 {
    std::string name;      // interface name ("eth0")
    uint32_t addrNet{0};   // the address, network byte order
    bool up{false};        // IFF_UP
    bool loopback{false};  // IFF_LOOPBACK
};

// Every IPv4 address of every interface, in getifaddrs order (up or down,
// loopback too; other families are left out). 0 or -errno.
int LocalIPv4Addresses(std::vector<InterfaceIPv4>* out);

}  // namespace plat
