// IPv4 routes and link settings of the platform layer: dump a table, add,
// replace and delete routes, delete every route of one protocol, ask the
// kernel which route it takes to an address, and set a link's point-to-point
// address, up/down state and MTU.
//
// RouteTable is the interface; SystemRoutes() is the kernel's table of the
// network namespace it was first called in (rtnetlink through libnl-route-3),
// FakeRouteTable an in-memory table for tests (longest-prefix lookup, a hook
// that can fail any call). Addresses are IPv4 in network byte order, 0 for
// "none"; every call returns 0 or -errno as the kernel gave it (EEXIST,
// ESRCH, ENETUNREACH, EINVAL, ENODEV, EPERM, ...).
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace plat {

// Tables, scopes, types and protocols of rtnetlink routes (rtm_table,
// rtm_scope, rtm_type, rtm_protocol).
inline constexpr uint32_t kRouteTableMain = 254;
inline constexpr uint32_t kRouteTableLocal = 255;
inline constexpr uint8_t kRouteScopeUniverse = 0;
inline constexpr uint8_t kRouteScopeLink = 253;
inline constexpr uint8_t kRouteScopeHost = 254;
inline constexpr uint8_t kRouteTypeUnicast = 1;
inline constexpr uint8_t kRouteTypeLocal = 2;
inline constexpr uint8_t kRouteTypeBroadcast = 3;
inline constexpr uint8_t kRouteProtoKernel = 2;
inline constexpr uint8_t kRouteProtoBoot = 3;
inline constexpr uint8_t kRouteProtoStatic = 4;

// One IPv4 route. A multipath route is given by its first next hop.
struct Route {
    uint32_t dst = 0;      // destination network
    uint8_t length = 0;    // prefix length, 0 to 32
    uint32_t gateway = 0;  // next hop; 0 for a route on the link itself
    int ifindex = 0;       // outgoing interface; 0 when none is given
    uint32_t metric = 0;   // priority: the lower one wins among equal prefixes
    uint8_t protocol = 0;  // rtm_protocol; 0 in a delete matches any
    uint8_t scope = kRouteScopeUniverse;
    uint8_t type = kRouteTypeUnicast;
    uint32_t prefsrc = 0;  // preferred source address; 0 when none
    uint32_t table = kRouteTableMain;

    bool operator==(const Route&) const = default;
};

// The mask of a prefix length (0 to 32) in network byte order.
inline uint32_t PrefixMask(int length) {
    uint32_t host = length <= 0 ? 0 : length >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> length);
    return htonl(host);
}

// One IPv4 address of a link: the local address, its peer (the local address
// itself when the address is not point-to-point) and its prefix length.
struct LinkAddr {
    uint32_t local = 0;
    uint32_t peer = 0;
    uint8_t length = 32;

    bool operator==(const LinkAddr&) const = default;
};

class RouteTable {
public:
    virtual ~RouteTable() = default;

    // The IPv4 routes of one table (0: of every table) in the kernel's order.
    virtual int Dump(uint32_t table, std::vector<Route>* out) = 0;
    // Adds r. Without replace a route of the same destination, length and
    // metric in that table gives -EEXIST; with replace it is replaced. A
    // destination with bits outside its prefix gives -EINVAL, a gateway that
    // is not on one of the interface's networks -ENETUNREACH.
    virtual int Add(const Route& r, bool replace) = 0;
    // Deletes the first route of r.table with r.dst and r.length; r.protocol,
    // r.gateway, r.ifindex and r.metric narrow the match when nonzero.
    // -ESRCH when none matches.
    virtual int Delete(const Route& r) = 0;
    // Deletes every route of `protocol` in `table`; the count deleted goes to
    // *deleted. Routes that vanish meanwhile are not an error.
    virtual int DeleteProtocol(uint32_t table, uint8_t protocol, int* deleted) = 0;
    // The route the kernel takes to addr; -ENETUNREACH when none.
    virtual int Lookup(uint32_t addr, Route* out) = 0;

    // Sets the link's address to local with the point-to-point peer `peer`
    // (replacing an equal address), the link up or down, its MTU.
    virtual int SetPointToPoint(int ifindex, uint32_t local, uint32_t peer) = 0;
    // The link's IPv4 addresses in the kernel's order; -ENODEV for no link.
    virtual int Addresses(int ifindex, std::vector<LinkAddr>* out) = 0;
    // Removes one address of the link (local and length must match); the
    // kernel then drops the routes that used it, and every route of the
    // link when it was the last. -EADDRNOTAVAIL when the link has none such.
    virtual int DeleteAddress(int ifindex, const LinkAddr& addr) = 0;
    virtual int SetLinkUp(int ifindex, bool up) = 0;
    virtual int SetMtu(int ifindex, int mtu) = 0;
};

// The index of the link named name (if_nametoindex), 0 when there is none;
// its name, empty when there is none.
int LinkIndex(const std::string& name);
std::string LinkName(int ifindex);

// The kernel's table. The netlink socket is opened by the first call, in that
// thread's network namespace, and shared under a lock.
RouteTable& SystemRoutes();

// An in-memory table with the kernel's rules for what the tunnel uses: links
// must exist (ENODEV), destinations must be network addresses (EINVAL), a
// gateway must lie on a link-scope route of its interface (ENETUNREACH), equal
// destination, length, metric and table collide (EEXIST); Lookup takes the
// longest prefix of the main table, then the lowest metric, then the first.
// Links hold addresses as the kernel does: a point-to-point address adds the
// kernel's /32 route to its peer, deleting an address removes the routes
// that used it (all of the link's with its last), and a link set down loses
// every route but the kernel's own.
class FakeRouteTable : public RouteTable {
public:
    enum class Op { kDump, kAdd, kDelete, kDeleteProtocol, kLookup, kLink };
    // Runs before every call; a nonzero result (-errno) is returned instead.
    using Hook = std::function<int(Op, const Route&)>;

    struct Link {
        bool up = false;
        int mtu = 1500;
        uint32_t local = 0;  // the last address set (0: none)
        uint32_t peer = 0;
        std::vector<LinkAddr> addrs;
    };

    // A link the table knows (routes to others fail with -ENODEV).
    void AddLink(int ifindex, const Link& link);
    void AddLink(int ifindex) { AddLink(ifindex, Link{}); }
    Link GetLink(int ifindex) const;
    void SetHook(Hook hook);
    // Every route, in table order.
    std::vector<Route> Routes() const;
    // How often each call was made (hooked failures included).
    int Calls(Op op) const;

    int Dump(uint32_t table, std::vector<Route>* out) override;
    int Add(const Route& r, bool replace) override;
    int Delete(const Route& r) override;
    int DeleteProtocol(uint32_t table, uint8_t protocol, int* deleted) override;
    int Lookup(uint32_t addr, Route* out) override;
    int SetPointToPoint(int ifindex, uint32_t local, uint32_t peer) override;
    int Addresses(int ifindex, std::vector<LinkAddr>* out) override;
    int DeleteAddress(int ifindex, const LinkAddr& addr) override;
    int SetLinkUp(int ifindex, bool up) override;
    int SetMtu(int ifindex, int mtu) override;

private:
    int Enter(Op op, const Route& r);
    // Hooks, then change(link) under the lock; -ENODEV for an unknown link.
    int ChangeLink(int ifindex, const std::function<int(Link&)>& change);

    mutable std::mutex m_lock;
    std::vector<Route> m_routes;
    std::map<int, Link> m_links;
    std::map<Op, int> m_calls;
    Hook m_hook;
};

}  // namespace plat
