// Network interfaces as the kernel's network class folder shows them
// (/sys/class/net/<name>/), and their IPv4 addresses.
//
// Each interface folder gives: "ifindex", "type" (ARPHRD_*: 1 is Ethernet,
// 772 loopback, 65534 a tun or wireguard device), "address" (the link-layer
// address, "xx:xx:..." in hexadecimal), a "wireless" folder or "phy80211"
// link for Wi-Fi, and a "device" link to the hardware, whose "driver" link
// names the driver. Software interfaces (veth, bridges, tun/tap, dummy) have
// no "device" and live under /sys/devices/virtual/net/.
//
// The folder is $VELMIO_SYSFS/class/net/ when VELMIO_SYSFS is set, else
// /sys/class/net/; tests build trees of their own and pass them as root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

inline constexpr int kArphrdEther = 1;
inline constexpr int kArphrdLoopback = 772;
inline constexpr int kArphrdNone = 65534;

// The sysfs root: $VELMIO_SYSFS without a trailing "/", else "/sys".
std::string SysfsRoot();
// SysfsRoot() + "/class/net/".
std::string NetClassRoot();

struct NetIf {
    std::string name;
    int index = 0;  // ifindex
    int type = 0;   // ARPHRD_* from "type"; -1 when unreadable
    // The link-layer address when it is six bytes and not all zero.
    bool hasMac = false;
    uint8_t mac[6] = {};
    bool wireless = false;   // a "wireless" folder or a "phy80211" link
    bool isVirtual = false;  // no "device" link, or the folder lies under devices/virtual/
    std::string driver;      // last part of the "device/driver" link; empty when none
};

// The interfaces under root (a folder path ending in "/"; empty for
// NetClassRoot()), in ifindex order, names breaking ties. An entry without
// a readable "ifindex" is left out. 0, or -errno when root cannot be listed.
int ListNetIfs(const std::string& root, std::vector<NetIf>* out);

// One IPv4 address of an interface; addresses in network byte order.
struct IfAddr4 {
    std::string name;
    uint32_t addr = 0;
    uint32_t mask = 0;
    bool up = false;        // the interface is up (IFF_UP)
    bool loopback = false;  // the interface is a loopback (IFF_LOOPBACK)
};

// Every AF_INET address of this network namespace (getifaddrs), in its
// order, up or down, loopback too.
int ListIpv4Addrs(std::vector<IfAddr4>* out);

}  // namespace plat
