// IPv6 settings and permanent addresses of one interface.
#include "plat/ipv6.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plat/file.h"
#include "plat/paths.h"

namespace plat {

namespace {

int NlToErrno(int nlError) {
    switch (-nlError > 0 ? -nlError : nlError) {
        case NLE_PERM:
            return -EPERM;
        case NLE_NOACCESS:
            return -EACCES;
        case NLE_EXIST:
            return -EEXIST;
        case NLE_NOMEM:
            return -ENOMEM;
        case NLE_NODEV:
            return -ENODEV;
        case NLE_INVAL:
            return -EINVAL;
        case NLE_OBJ_NOTFOUND:
            return -ENOENT;
        case NLE_OPNOTSUPP:
            return -EOPNOTSUPP;
        default:
            return -EIO;
    }
}

// A connected route socket, freed with the object.
class RouteSocket {
public:
    RouteSocket() {
        m_sock = nl_socket_alloc();
        if (!m_sock) {
            m_r = -ENOMEM;
            return;
        }
        int r = nl_connect(m_sock, NETLINK_ROUTE);
        if (r < 0) {
            m_r = NlToErrno(r);
            return;
        }
        int fd = nl_socket_get_fd(m_sock);
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    ~RouteSocket() {
        if (m_sock) nl_socket_free(m_sock);
    }
    RouteSocket(const RouteSocket&) = delete;
    RouteSocket& operator=(const RouteSocket&) = delete;
    int Error() const { return m_r; }
    nl_sock* Get() { return m_sock; }

private:
    nl_sock* m_sock = nullptr;
    int m_r = 0;
};

int IndexOf(const std::string& ifname, int* index) {
    if (!IsSafeIfName(ifname)) return -EINVAL;
    unsigned i = if_nametoindex(ifname.c_str());
    if (i == 0) return -errno;
    *index = static_cast<int>(i);
    return 0;
}

}  // namespace

std::string ProcSysRoot() {
    std::string root = GetEnv("VELMIO_PROC_SYS");
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root.empty() ? std::string("/proc/sys") : root;
}

bool IsSafeIfName(const std::string& name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\0' || c <= ' ' || c == 0x7F) return false;
    return true;
}

std::string DisableIpv6Path(const std::string& root, const std::string& ifname) {
    if (!IsSafeIfName(ifname)) return std::string();
    return (root.empty() ? ProcSysRoot() : root) + "/net/ipv6/conf/" + ifname + "/disable_ipv6";
}

int ReadDisableIpv6(const std::string& root, const std::string& ifname, int* value) {
    *value = 0;
    const std::string path = DisableIpv6Path(root, ifname);
    if (path.empty()) return -EINVAL;
    int fd = -1;
    int r = OpenFile(path.c_str(), O_RDONLY, 0, &fd);
    if (r != 0) return r;
    char buf[8] = {};
    size_t got = 0;
    r = ReadAt(fd, buf, sizeof buf - 1, 0, &got);
    close(fd);
    if (r != 0) return r;
    if (got == 0 || (buf[0] != '0' && buf[0] != '1') || (got > 1 && buf[1] != '\n')) return -EINVAL;
    *value = buf[0] - '0';
    return 0;
}

int WriteDisableIpv6(const std::string& root, const std::string& ifname, int value) {
    const std::string path = DisableIpv6Path(root, ifname);
    if (path.empty() || (value != 0 && value != 1)) return -EINVAL;
    int fd = -1;
    int r = OpenFile(path.c_str(), O_WRONLY, 0, &fd);
    if (r != 0) return r;
    const char text[2] = {static_cast<char>('0' + value), '\n'};
    size_t done = 0;
    r = WriteAt(fd, text, sizeof text, 0, &done);
    close(fd);
    return r;
}

bool ParseIpv6Prefix(const std::string& text, uint8_t addr[16], int* prefix) {
    size_t slash = text.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 >= text.size() || text.size() - slash > 4)
        return false;
    const std::string bare = text.substr(0, slash);
    if (inet_pton(AF_INET6, bare.c_str(), addr) != 1) return false;
    int p = 0;
    for (size_t i = slash + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        p = p * 10 + (text[i] - '0');
    }
    if (p > 128) return false;
    *prefix = p;
    return true;
}

int ListPermanentIpv6(const std::string& ifname, std::vector<std::string>* out) {
    out->clear();
    int index = 0;
    int r = IndexOf(ifname, &index);
    if (r != 0) return r;
    RouteSocket sock;
    if (sock.Error() != 0) return sock.Error();
    nl_cache* cache = nullptr;
    r = rtnl_addr_alloc_cache(sock.Get(), &cache);
    if (r < 0) return NlToErrno(r);
    for (nl_object* o = nl_cache_get_first(cache); o; o = nl_cache_get_next(o)) {
        rtnl_addr* a = reinterpret_cast<rtnl_addr*>(o);
        if (rtnl_addr_get_family(a) != AF_INET6 || rtnl_addr_get_ifindex(a) != index) continue;
        if (!(rtnl_addr_get_flags(a) & IFA_F_PERMANENT) || rtnl_addr_get_scope(a) != RT_SCOPE_UNIVERSE)
            continue;
        nl_addr* local = rtnl_addr_get_local(a);
        if (!local || nl_addr_get_len(local) != 16) continue;
        char text[INET6_ADDRSTRLEN];
        if (!inet_ntop(AF_INET6, nl_addr_get_binary_addr(local), text, sizeof text)) continue;
        out->push_back(std::string(text) + "/" + std::to_string(rtnl_addr_get_prefixlen(a)));
    }
    nl_cache_free(cache);
    return 0;
}

int AddIpv6Address(const std::string& ifname, const std::string& addrPrefix) {
    uint8_t bytes[16];
    int prefix = 0;
    if (!ParseIpv6Prefix(addrPrefix, bytes, &prefix)) return -EINVAL;
    int index = 0;
    int r = IndexOf(ifname, &index);
    if (r != 0) return r;
    RouteSocket sock;
    if (sock.Error() != 0) return sock.Error();
    rtnl_addr* a = rtnl_addr_alloc();
    nl_addr* local = nl_addr_build(AF_INET6, bytes, sizeof bytes);
    if (!a || !local) {
        if (a) rtnl_addr_put(a);
        if (local) nl_addr_put(local);
        return -ENOMEM;
    }
    nl_addr_set_prefixlen(local, prefix);
    rtnl_addr_set_ifindex(a, index);
    rtnl_addr_set_family(a, AF_INET6);
    r = rtnl_addr_set_local(a, local);
    if (r >= 0) {
        rtnl_addr_set_prefixlen(a, prefix);
        r = rtnl_addr_add(sock.Get(), a, NLM_F_CREATE | NLM_F_REPLACE);
    }
    nl_addr_put(local);
    rtnl_addr_put(a);
    return r < 0 ? NlToErrno(r) : 0;
}

}  // namespace plat
