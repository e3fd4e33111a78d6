// Network interfaces from sysfs, IPv4 addresses from getifaddrs.
#include "plat/netif.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "plat/file.h"
#include "plat/paths.h"

namespace plat {

namespace {

// The first line of a small sysfs file, without its line break; false when
// it cannot be read.
bool ReadLine(const std::string& path, std::string* out) {
    int fd = -1;
    if (OpenFile(path.c_str(), O_RDONLY, 0, &fd) != 0) return false;
    char buf[128];
    size_t got = 0;
    int r = ReadAt(fd, buf, sizeof buf, 0, &got);
    close(fd);
    if (r != 0) return false;
    std::string s(buf, got);
    size_t nl = s.find('\n');
    if (nl != std::string::npos) s.resize(nl);
    *out = s;
    return true;
}

bool ReadInt(const std::string& path, int* out) {
    std::string s;
    if (!ReadLine(path, &s) || s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != 0 || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "xx:xx:xx:xx:xx:xx" into six bytes; false for any other form.
bool ParseMac(const std::string& s, uint8_t mac[6]) {
    if (s.size() != 17) return false;
    for (int i = 0; i < 6; i++) {
        int hi = HexDigit(s[3 * i]), lo = HexDigit(s[3 * i + 1]);
        if (hi < 0 || lo < 0 || (i < 5 && s[3 * i + 2] != ':')) return false;
        mac[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string SysfsRoot() {
    std::string root = GetEnv("VELMIO_SYSFS");
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root.empty() ? std::string("/sys") : root;
}

std::string NetClassRoot() {
    return SysfsRoot() + "/class/net/";
}

int ListNetIfs(const std::string& rootIn, std::vector<NetIf>* out) {
    out->clear();
    std::string root = rootIn.empty() ? NetClassRoot() : rootIn;
    if (root.back() != '/') root += '/';
    std::vector<std::string> names;
    int r = ListDir(root.c_str(), &names);
    if (r != 0) return r;
    for (const std::string& name : names) {
        std::string dir = root + name + "/";
        NetIf n;
        n.name = name;
        if (!ReadInt(dir + "ifindex", &n.index)) continue;
        if (!ReadInt(dir + "type", &n.type)) n.type = -1;
        std::string addr;
        if (ReadLine(dir + "address", &addr) && ParseMac(addr, n.mac))
            n.hasMac = std::any_of(n.mac, n.mac + 6, [](uint8_t b) { return b != 0; });
        if (!n.hasMac) memset(n.mac, 0, sizeof n.mac);
        n.wireless = IsDir(dir + "wireless") || Exists(dir + "phy80211");
        n.isVirtual = !Exists(dir + "device");
        char real[PATH_MAX];
        if (realpath((root + name).c_str(), real) && strstr(real, "/devices/virtual/")) n.isVirtual = true;
        std::string driver;
        if (!n.isVirtual && ReadLink((dir + "device/driver").c_str(), &driver) == 0) {
            size_t slash = driver.find_last_of('/');
            n.driver = slash == std::string::npos ? driver : driver.substr(slash + 1);
        }
        out->push_back(std::move(n));
    }
    std::sort(out->begin(), out->end(), [](const NetIf& a, const NetIf& b) {
        return a.index != b.index ? a.index < b.index : a.name < b.name;
    });
    return 0;
}

int ListIpv4Addrs(std::vector<IfAddr4>* out) {
    out->clear();
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return -errno;
    for (struct ifaddrs* p = list; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !p->ifa_name) continue;
        IfAddr4 a;
        a.name = p->ifa_name;
        a.addr = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
        if (p->ifa_netmask) a.mask = reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr;
        a.up = (p->ifa_flags & IFF_UP) != 0;
        a.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
        out->push_back(std::move(a));
    }
    freeifaddrs(list);
    return 0;
}

}  // namespace plat
