// The machine's DNS and IPv6 settings while the tunnel runs, and their
// return afterwards, also after a crash.
//
// DNS: the machine has one resolver list, resolv.conf, which every adapter
// reports. While the tunnel runs its path holds our file (the tunnel's
// servers and the original's "search", "domain" and "options" lines); the
// original is saved in the resolv.conf store (plat/resolver.h) before
// resolv.conf is touched, and put back by ResetDNSConfig when resolv.conf is
// still ours (a file written since by someone else stays). Beside the store,
// "dns_config.config" records the adapters changed, one UTF-16LE line each,
// lines joined by "\r\n":
//   ip:<address> name:"<interface>" dhcp:<1 when resolv.conf was a link> dns:"<servers joined by ,>"
//
// IPv6: the best-route adapter's disable_ipv6 is set to 1 after its setting
// and its permanent global addresses are saved in "ipv6_config.config" (at
// most 16 addresses; the file's layout is in kxLib/kxConstants.h); the
// restore writes 0 and adds the addresses again.
//
// Both stores live in the product folder, 0600, written through a synced
// temporary file. A store is kept when its restore failed for a reason that
// may pass (-EACCES, -EPERM, -EROFS, -EIO: a process without the rights, a
// read-only moment) and dropped when it can never apply (malformed, its
// interface gone, resolv.conf no longer ours). A process running as root
// reads only stores owned by root.
//
// Rights: resolv.conf needs root (or CAP_DAC_OVERRIDE on its folder), the
// sysctl and the addresses CAP_NET_ADMIN. Without them the -errno is logged
// and nothing changes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plat/netif.h"

// Names of the stores in the product folder.
inline constexpr const char* kDnsConfigFile = "dns_config.config";
inline constexpr const char* kDnsResolvStoreFile = "dns_config.resolv";
inline constexpr const char* kIpv6ConfigFile = "ipv6_config.config";
// The most addresses the IPv6 store keeps, and its longest file.
inline constexpr int kIpv6StoreMaxAddrs = 16;
inline constexpr size_t kIpv6StoreMaxBytes = 4096;
// Interface type of a PPP link in sysfs (ARPHRD_PPP).
inline constexpr int kArphrdPpp = 512;

// Where the settings are read and written; a member left empty (or null)
// takes the system's own. Tests give folders of their own.
struct SetDnsEnv {
    std::string resolvConf;  // plat::DefaultResolverPaths().conf
    std::string productDir;  // plat::ProductDir(), ending in "/"
    std::string procSys;     // plat::ProcSysRoot()
    std::string netRoot;     // plat::NetClassRoot()
    // The IPv4 addresses of the adapters (plat::ListIpv4Addrs).
    std::function<int(std::vector<plat::IfAddr4>*)> fnListAddrs;
    // The best default route's local address and interface name.
    std::function<void(uint32_t* pIp, std::string* pIfName)> fnBestRoute;
    // The interface's permanent IPv6 addresses, and adding one back.
    std::function<int(const std::string&, std::vector<std::string>*)> fnListIpv6;
    std::function<int(const std::string&, const std::string&)> fnAddIpv6;
    // The flush of the system's DNS cache after a restore.
    std::function<void()> fnFlush;
};

// The best default route's first IPv4 address (network order, 0 when none)
// and its interface's name (empty when none).
void GetBestRouteAdapter(uint32_t* pIp, std::string* pIfName);

// True when an interface of type kArphrdPpp exists under netRoot (empty:
// the system's).
bool HasPppAdapter(const std::string& netRoot = std::string());

class CSetDns {
public:
    // The settings' places from here on; null returns to the system's.
    static void SetEnv(const SetDnsEnv* pEnv);

    // Points the machine's resolver at the tunnel's servers: dns2 only when
    // it differs from dns1 and is not 0; dns1 of 0 changes nothing. A running
    // tunnel calling again keeps the first saved original. 0 or -errno.
    static int SetSystemDns(uint32_t nDns1, uint32_t nDns2);

    // For each adapter whose address is one of the four given (network
    // order) the resolver is pointed at nDns1 and nDns2, unless a PPP link
    // is present and the adapter carries the best route (that adapter is
    // left alone). Logs what it decides.
    static void SetDnsToNoUse(const uint32_t pAddrs[4], uint32_t nDns1, uint32_t nDns2);

    // Saves and then disables IPv6 on the best-route adapter; nothing when
    // there is none, it has no IPv6 or it is already off. A store left by an
    // earlier process is restored first. Returns 1.
    static int SaveAndDisableIpv6Binding();
    // Puts a saved IPv6 setting back.
    static void RestoreIpv6Binding();
    // RestoreIpv6Binding, then the resolver: the original back when
    // resolv.conf is still ours, the store removed (or kept, as above), the
    // DNS cache flushed.
    static void ResetDNSConfig();

    // The IPv6 store's bytes for an interface and its addresses (enciphered),
    // and the reverse; false for a buffer that is not one.
    static std::string BuildIpv6Store(const std::string& ifname, const std::vector<std::string>& addrs);
    static bool ParseIpv6Store(const std::string& bytes, std::string* pIfName,
                               std::vector<std::string>* pAddrs);
};
