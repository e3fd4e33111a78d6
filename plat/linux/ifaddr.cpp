// Linux interface addresses through getifaddrs.
#include "plat/ifaddr.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace plat {

int LocalIPv4Addresses(std::vector<InterfaceIPv4>* out) {
    out->clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return -errno;
    for (ifaddrs* p = list; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
        InterfaceIPv4 a;
        a.name = p->ifa_name ? p->ifa_name : "";
        a.addrNet = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
        a.up = (p->ifa_flags & IFF_UP) != 0;
        a.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
        out->push_back(std::move(a));
    }
    freeifaddrs(list);
    return 0;
}

}  // namespace plat
