// Adapter information from sysfs, getifaddrs, the route table and resolv.conf.
#include "kxLib/kxAdapterInfo.h"

#include <arpa/inet.h>

#include "kxLib/kxAddr.h"
#include "kxLib/kxString.h"
#include "kxLib/kxText.h"

namespace {

std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) {
        if (!s.empty()) s += ',';
        s += x;
    }
    return s;
}

// Takes network order, which is how in_addr holds an address, so nothing is swapped. A failed
// conversion gives an empty string.
std::string Dotted(uint32_t addr) {
    char text[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = addr;
    return inet_ntop(AF_INET, &a, text, sizeof text) ? std::string(text) : std::string();
}

}  // namespace

// Reads the four sources once, then builds the records by matching addresses to interfaces by name
// and routes by ifindex.
void EnumNetAdapters(std::vector<AdapterInfo*>& list, const AdapterSources* pSources) {
    // Has its members at their defaults, so a null pSources takes the system's own source at each
    // choice below.
    static const AdapterSources kSystem;
    const AdapterSources& src = pSources ? *pSources : kSystem;

    std::vector<plat::NetIf> ifs;
    // Without the interfaces there is nothing to report, so the list is left as it was. The other
    // sources are optional: a failed read is emptied, so that half-filled results are not used.
    if (plat::ListNetIfs(src.netRoot, &ifs) != 0) return;

    std::vector<plat::IfAddr4> addrs;
    if ((src.listAddrs ? src.listAddrs(&addrs) : plat::ListIpv4Addrs(&addrs)) != 0) addrs.clear();

    std::vector<plat::Route> routes;
    plat::RouteTable& table = src.pRoutes ? *src.pRoutes : plat::SystemRoutes();
    if (table.Dump(plat::kRouteTableMain, &routes) != 0) routes.clear();

    plat::SystemResolvers dns;
    const plat::ResolverPaths paths = src.pResolv ? *src.pResolv : plat::DefaultResolverPaths();
    if (plat::ReadSystemResolvers(&dns, paths) != 0) dns = plat::SystemResolvers();

    for (const plat::NetIf& n : ifs) {
        if (n.type != plat::kArphrdEther || n.wireless) continue;
        auto* info = new AdapterInfo;
        info->strName = n.name;
        info->strDescription = n.driver.empty() ? n.name : n.driver;
        info->strInstanceId = std::to_string(n.index);
        // Takes the first address listed for the interface and ignores further ones.
        for (const plat::IfAddr4& a : addrs) {
            if (a.name != n.name) continue;
            info->strIp = Dotted(a.addr);
            info->strMask = Dotted(a.mask);
            info->strBroadcast = Dotted((a.addr & a.mask) | ~a.mask);
            break;
        }
        const plat::Route* best = nullptr;
        for (const plat::Route& r : routes) {
            // Length 0 marks a default route. One without a gateway is skipped, as it has no
            // address to show.
            if (r.length != 0 || r.ifindex != n.index || r.gateway == 0 || r.type != plat::kRouteTypeUnicast)
                continue;
            // On equal metrics the route dumped first stays. The pointer remains valid because
            // routes is not changed after the dump.
            if (!best || r.metric < best->metric) best = &r;
        }
        if (best) info->strGateway = Dotted(best->gateway);
        info->strDns = Join(dns.v4);
        info->bDnsFromDhcp = dns.managed;
        info->strIpv6Dns = Join(dns.v6);
        info->bIpv6DnsAuto = dns.v6.empty();
        list.push_back(info);
    }
}

void DeleteAdapterInfos(std::vector<AdapterInfo*>& list) {
    for (AdapterInfo* p : list) delete p;
    list.clear();
}

void GetAdapterDnsServers(uint32_t nIp, uint32_t& nDns1, uint32_t& nDns2, const AdapterSources* pSources) {
    std::vector<AdapterInfo*> list;
    EnumNetAdapters(list, pSources);
    for (const AdapterInfo* a : list) {
        // The empty text has to be ruled out first: HostToIp turns it into 0, so a query for
        // address 0 would match an adapter that has no address.
        if (a->strIp.empty() || HostToIp(a->strIp.c_str()) != nIp) continue;
        if (!a->strDns.empty()) {
            CStrCharRun runs(KxUtf8ToWide(a->strDns.c_str()).c_str(), u"1234567890.");
            CKxStringW first = runs.Next();
            CKxStringW second = runs.Next();
            // With only one server listed the second run is empty, and both outputs get the first
            // server.
            if (!first.IsEmpty()) {
                nDns1 = HostToIpW(first.c_str());
                nDns2 = second.IsEmpty() ? nDns1 : HostToIpW(second.c_str());
            }
        }
        // Stops at the first adapter with this address even when it has no servers. It is a break
        // and not a return, so the records are still freed below.
        break;
    }
    DeleteAdapterInfos(list);
}
