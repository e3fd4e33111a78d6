// Helpers of the route tests: dotted addresses and routes in one line.
#pragma once

#include <arpa/inet.h>

#include "plat/route.h"

namespace routetest {

// A dotted IPv4 text in network byte order (0 when it is none).
inline uint32_t Ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// A unicast route of the main table: through gw, or on the link itself
// (scope link) when gw is null.
inline plat::Route MakeRoute(const char* dst, int len, const char* gw, int ifindex, uint32_t metric,
                             uint8_t proto) {
    plat::Route r;
    r.dst = Ip(dst);
    r.length = static_cast<uint8_t>(len);
    r.gateway = gw ? Ip(gw) : 0;
    r.ifindex = ifindex;
    r.metric = metric;
    r.protocol = proto;
    r.scope = gw ? plat::kRouteScopeUniverse : plat::kRouteScopeLink;
    return r;
}

}  // namespace routetest
