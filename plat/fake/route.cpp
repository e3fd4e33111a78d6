// The in-memory route table of the tests: a vector of routes in insertion
// order and a map of links, under one lock, with the kernel's answers for the
// cases the tunnel meets.
#include "plat/route.h"

#include <algorithm>
#include <cerrno>

namespace plat {

namespace {

bool Covers(const Route& r, uint32_t addr) {
    uint32_t mask = PrefixMask(r.length);
    return (addr & mask) == (r.dst & mask);
}

}  // namespace

void FakeRouteTable::AddLink(int ifindex, const Link& link) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_links[ifindex] = link;
}

FakeRouteTable::Link FakeRouteTable::GetLink(int ifindex) const {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_links.find(ifindex);
    return it == m_links.end() ? Link{} : it->second;
}

void FakeRouteTable::SetHook(Hook hook) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_hook = std::move(hook);
}

std::vector<Route> FakeRouteTable::Routes() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_routes;
}

int FakeRouteTable::Calls(Op op) const {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_calls.find(op);
    return it == m_calls.end() ? 0 : it->second;
}

int FakeRouteTable::Enter(Op op, const Route& r) {
    Hook hook;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_calls[op];
        hook = m_hook;
    }
    // Outside the lock, so that a hook may look at the table.
    return hook ? hook(op, r) : 0;
}

int FakeRouteTable::Dump(uint32_t table, std::vector<Route>* out) {
    out->clear();
    if (int e = Enter(Op::kDump, Route{})) return e;
    std::lock_guard<std::mutex> lock(m_lock);
    for (const Route& r : m_routes)
        if (!table || r.table == table) out->push_back(r);
    return 0;
}

int FakeRouteTable::Add(const Route& route, bool replace) {
    if (int e = Enter(Op::kAdd, route)) return e;
    std::lock_guard<std::mutex> lock(m_lock);
    if (route.length > 32 || (route.dst & ~PrefixMask(route.length))) return -EINVAL;
    Route r = route;
    if (r.ifindex && !m_links.count(r.ifindex)) return -ENODEV;
    if (r.gateway) {
        // The gateway must lie on a network of the interface.
        const Route* onLink = nullptr;
        for (const Route& n : m_routes)
            if (n.table == r.table && !n.gateway && n.scope == kRouteScopeLink && Covers(n, r.gateway) &&
                (!r.ifindex || n.ifindex == r.ifindex)) {
                onLink = &n;
                break;
            }
        if (!onLink) return -ENETUNREACH;
        r.ifindex = onLink->ifindex;
    } else if (!r.ifindex) {
        return -ENODEV;
    }
    for (Route& old : m_routes) {
        if (old.table == r.table && old.dst == r.dst && old.length == r.length && old.metric == r.metric) {
            if (!replace) return -EEXIST;
            old = r;
            return 0;
        }
    }
    m_routes.push_back(r);
    return 0;
}

int FakeRouteTable::Delete(const Route& route) {
    if (int e = Enter(Op::kDelete, route)) return e;
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_routes.begin(); it != m_routes.end(); ++it) {
        const Route& r = *it;
        if (r.table != route.table || r.dst != route.dst || r.length != route.length) continue;
        if (route.protocol && r.protocol != route.protocol) continue;
        if (route.gateway && r.gateway != route.gateway) continue;
        if (route.ifindex && r.ifindex != route.ifindex) continue;
        if (route.metric && r.metric != route.metric) continue;
        m_routes.erase(it);
        return 0;
    }
    return -ESRCH;
}

int FakeRouteTable::DeleteProtocol(uint32_t table, uint8_t protocol, int* deleted) {
    *deleted = 0;
    Route key;
    key.table = table;
    key.protocol = protocol;
    if (int e = Enter(Op::kDeleteProtocol, key)) return e;
    std::lock_guard<std::mutex> lock(m_lock);
    std::erase_if(m_routes, [&](const Route& r) {
        bool hit = r.table == table && r.protocol == protocol;
        *deleted += hit;
        return hit;
    });
    return 0;
}

int FakeRouteTable::Lookup(uint32_t addr, Route* out) {
    Route key;
    key.dst = addr;
    key.length = 32;
    if (int e = Enter(Op::kLookup, key)) return e;
    std::lock_guard<std::mutex> lock(m_lock);
    for (uint32_t table : {kRouteTableLocal, kRouteTableMain}) {
        const Route* best = nullptr;
        for (const Route& r : m_routes) {
            if (r.table != table || !Covers(r, addr)) continue;
            if (!best || r.length > best->length || (r.length == best->length && r.metric < best->metric))
                best = &r;
        }
        if (best) {
            *out = *best;
            return 0;
        }
    }
    return -ENETUNREACH;
}

int FakeRouteTable::SetPointToPoint(int ifindex, uint32_t local, uint32_t peer) {
    Route key;
    key.ifindex = ifindex;
    if (int e = Enter(Op::kLink, key)) return e;
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_links.find(ifindex);
    if (it == m_links.end()) return -ENODEV;
    Link& link = it->second;
    link.local = local;
    link.peer = peer;
    const LinkAddr a{local, peer ? peer : local, 32};
    auto same = std::find_if(link.addrs.begin(), link.addrs.end(),
                             [&](const LinkAddr& o) { return o.local == local && o.length == 32; });
    if (same != link.addrs.end())
        *same = a;
    else
        link.addrs.push_back(a);
    // The kernel's own route to the peer, as a point-to-point address makes.
    Route r;
    r.dst = a.peer;
    r.length = 32;
    r.ifindex = ifindex;
    r.protocol = kRouteProtoKernel;
    r.scope = kRouteScopeLink;
    r.prefsrc = local;
    std::erase_if(m_routes, [&](const Route& o) {
        return o.ifindex == ifindex && o.protocol == kRouteProtoKernel && o.prefsrc == local;
    });
    m_routes.push_back(r);
    return 0;
}

int FakeRouteTable::Addresses(int ifindex, std::vector<LinkAddr>* out) {
    out->clear();
    Route key;
    key.ifindex = ifindex;
    if (int e = Enter(Op::kLink, key)) return e;
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_links.find(ifindex);
    if (it == m_links.end()) return -ENODEV;
    *out = it->second.addrs;
    return 0;
}

int FakeRouteTable::DeleteAddress(int ifindex, const LinkAddr& addr) {
    Route key;
    key.ifindex = ifindex;
    if (int e = Enter(Op::kLink, key)) return e;
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_links.find(ifindex);
    if (it == m_links.end()) return -ENODEV;
    Link& link = it->second;
    auto hit = std::find_if(link.addrs.begin(), link.addrs.end(), [&](const LinkAddr& o) {
        return o.local == addr.local && o.length == addr.length;
    });
    if (hit == link.addrs.end()) return -EADDRNOTAVAIL;
    link.addrs.erase(hit);
    const bool last = link.addrs.empty();
    std::erase_if(m_routes,
                  [&](const Route& o) { return o.ifindex == ifindex && (last || o.prefsrc == addr.local); });
    link.local = last ? 0 : link.addrs.back().local;
    link.peer = last ? 0 : link.addrs.back().peer;
    return 0;
}

int FakeRouteTable::ChangeLink(int ifindex, const std::function<int(Link&)>& change) {
    Route key;
    key.ifindex = ifindex;
    if (int e = Enter(Op::kLink, key)) return e;
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_links.find(ifindex);
    return it == m_links.end() ? -ENODEV : change(it->second);
}

int FakeRouteTable::SetLinkUp(int ifindex, bool up) {
    return ChangeLink(ifindex, [&](Link& l) {
        l.up = up;
        if (!up)
            std::erase_if(m_routes, [&](const Route& o) {
                return o.ifindex == ifindex && o.protocol != kRouteProtoKernel;
            });
        return 0;
    });
}

int FakeRouteTable::SetMtu(int ifindex, int mtu) {
    return ChangeLink(ifindex, [&](Link& l) {
        if (mtu <= 0) return -EINVAL;
        l.mtu = mtu;
        return 0;
    });
}

}  // namespace plat
