// What the DNS settings and the local DNS lookup need to know of every wired
// network adapter: its address, mask, gateway, DNS servers and names.
//
// Adapters are the Ethernet-class interfaces (ARPHRD_ETHER) that are not
// Wi-Fi: cards, veth, bridges and TAP devices; not loopback, tun or Wi-Fi.
// They come in ifindex order. Per adapter:
//   connection name   the interface name
//   description       the driver's name ("device/driver"), else the interface name
//   IPv4 address/mask its first IPv4 address (empty when it has none)
//   broadcast         (address AND mask) OR NOT mask
//   gateway           of the lowest-metric default route of the main table
//                     that leaves through it; empty when none
//   instance id       the ifindex in decimal
// The DNS servers are the machine's (resolv.conf), the same for every
// adapter: the IPv4 servers joined by ",", "from DHCP" when a network tool
// manages resolv.conf, and the IPv6 servers ("automatic" when there are none).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plat/netif.h"
#include "plat/resolvers.h"
#include "plat/route.h"

struct AdapterInfo {
    std::string strName;
    std::string strDescription;
    std::string strIp;
    std::string strMask;
    std::string strGateway;
    std::string strDns;  // IPv4 servers separated by ","
    bool bDnsFromDhcp = false;
    std::string strBroadcast;
    std::string strInstanceId;
    bool bIpv6DnsAuto = true;
    std::string strIpv6Dns;  // IPv6 servers separated by ","
};

// Where the adapters are read from; every member left empty or null takes
// the system's own (tests give their own).
struct AdapterSources {
    std::string netRoot;                                        // plat::NetClassRoot()
    std::function<int(std::vector<plat::IfAddr4>*)> listAddrs;  // plat::ListIpv4Addrs
    plat::RouteTable* pRoutes = nullptr;                        // plat::SystemRoutes()
    const plat::ResolverPaths* pResolv = nullptr;               // plat::DefaultResolverPaths()
};

// Appends one new record per adapter; the caller owns them and releases
// them with DeleteAdapterInfos. A source that cannot be read leaves its
// fields empty (or at their defaults).
void EnumNetAdapters(std::vector<AdapterInfo*>& list, const AdapterSources* pSources = nullptr);

// Deletes every record and empties the list.
void DeleteAdapterInfos(std::vector<AdapterInfo*>& list);

// For the first adapter whose address is nIp (network order), its first two
// IPv4 DNS servers, or the first twice when it has one. Outputs untouched
// when no adapter has the address or it has no DNS server.
void GetAdapterDnsServers(uint32_t nIp, uint32_t& nDns1, uint32_t& nDns2,
                          const AdapterSources* pSources = nullptr);
