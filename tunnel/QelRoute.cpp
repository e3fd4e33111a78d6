// Single routes, host routes, relay host routes and the adapter lookups.
#include "tunnel/QelRoute.h"

#include <arpa/inet.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "kxLib/kxAddr.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxThread.h"
#include "plat/netif.h"

namespace {

class CSystemAdapters : public IRouteAdapters {
public:
    uint32_t FirstIpv4(int nIndex) override {
        std::string name = plat::LinkName(nIndex);
        if (name.empty()) return 0;
        std::vector<plat::IfAddr4> addrs;
        if (plat::ListIpv4Addrs(&addrs) != 0) return 0;
        // An address label ("eth0:1") belongs to its interface.
        for (const plat::IfAddr4& a : addrs)
            if (a.name == name || a.name.rfind(name + ":", 0) == 0) return a.addr;
        return 0;
    }

    int IndexByName(const char* pszName) override {
        if (!pszName || !*pszName) return -1;
        if (int n = plat::LinkIndex(pszName)) return n;
        std::vector<AdapterInfo*> list;
        GetAdaptersInfoList(list);
        int nIndex = -1;
        for (const AdapterInfo* a : list)
            if (CompareNoCase(a->strName.c_str(), pszName) == 0) {
                nIndex = std::atoi(a->strInstanceId.c_str());
                break;
            }
        DeleteAdapterInfos(list);
        return nIndex > 0 ? nIndex : -1;
    }
};

CKxStringW Dotted(uint32_t nIp) {
    return KxUtf8ToWide(IpToString(nIp).c_str());
}

// The copy of a default row for dest/length, as ours.
plat::Route CopyOfRow(const plat::Route& row, uint32_t nDest, int nLength) {
    plat::Route r = row;
    r.dst = nDest;
    r.length = static_cast<uint8_t>(nLength);
    r.protocol = VELMIO_ROUTE_PROTOCOL;
    r.table = plat::kRouteTableMain;
    r.type = plat::kRouteTypeUnicast;
    return r;
}

// A loopback address never leaves the machine: the local table carries it,
// and a host route through the gateway would only stand in the main table.
bool IsLoopback(uint32_t nIp) {
    return (ntohl(nIp) >> 24) == 127;
}

}  // namespace

void LogMissingRight(int nErr) {
    static std::atomic<bool> s_bLogged{false};
    if (nErr != -EPERM || s_bLogged.exchange(true)) return;
    const char* pszWhy =
        "the system's routes cannot be changed: the tunnel process needs CAP_NET_ADMIN (run it as root)";
    KXLOG("%s", pszWhy);
    WriteLogFileA(pszWhy, u"error_log.log");
}

int MaskLength(uint32_t nMask) {
    uint32_t host = ntohl(nMask);
    int n = std::countl_one(host);
    uint32_t contiguous = n == 32 ? 0xFFFFFFFF : n ? ~(0xFFFFFFFFu >> n) : 0;
    return host == contiguous ? n : -1;
}

CqelRoute* CqelRoute::GetInstance() {
    static CqelRoute* s_pRoute = new CqelRoute;  // never freed: used until the end
    return s_pRoute;
}

plat::RouteTable& CqelRoute::Table() {
    return m_pTable ? *m_pTable : plat::SystemRoutes();
}

IRouteAdapters& CqelRoute::Adapters() {
    static CSystemAdapters s_system;
    return m_pAdapters ? *m_pAdapters : s_system;
}

bool CqelRoute::ReadRoutes(uint32_t nTable, std::vector<plat::Route>& rows) {
    int r = Table().Dump(nTable, &rows);
    if (r == 0) return true;
    CKxStringW text = FormatErrorText(static_cast<uint32_t>(-r));
    KXLOG("NOTE: GetIpForwardTable returned error %s", KxWideToUtf8(text.c_str()).c_str());
    KXWNDLOG(u"NOTE: GetIpForwardTable returned error %s", text.c_str());
    return false;
}

const plat::Route* CqelRoute::GetBestRoute(const std::vector<plat::Route>& rows) {
    const plat::Route* pBest = nullptr;
    for (const plat::Route& r : rows) {
        if (r.dst || r.length || r.type != plat::kRouteTypeUnicast || r.protocol == VELMIO_ROUTE_PROTOCOL)
            continue;
        if (!pBest || r.metric < pBest->metric) pBest = &r;
    }
    return pBest;
}

uint32_t CqelRoute::GetBestRouteIp() {
    std::vector<plat::Route> rows;
    if (!get_windows_routing_table(rows)) return 0;
    const plat::Route* pBest = GetBestRoute(rows);
    return pBest ? GetAdapterFirstIp(pBest->ifindex) : 0;
}

bool CqelRoute::AddRoute(uint32_t nDest, uint32_t nMask, uint32_t nGateway, int32_t nIndex) {
    if (nIndex == TUN_ADAPTER_INDEX_INVALID) {
        KXLOG("adapter_index == TUN_ADAPTER_INDEX_INVALID");
        KXWNDLOG(u"adapter_index == TUN_ADAPTER_INDEX_INVALID");
        return false;
    }
    int nLength = MaskLength(nMask);
    if (nLength < 0) {
        KXLOG("CreateIpForwardEntry error %d: mask %s is not contiguous", EINVAL, IpToString(nMask).c_str());
        return false;
    }
    if ((nDest & nMask) != nDest)
        KXLOG("Warning: address %s  is not a network address in relation to netmask %s",
              IpToString(nDest).c_str(), IpToString(nMask).c_str());
    plat::Route r;
    r.dst = nDest;
    r.length = static_cast<uint8_t>(nLength);
    r.gateway = nGateway;
    r.ifindex = nIndex;
    r.metric = 1;
    r.protocol = VELMIO_ROUTE_PROTOCOL;
    r.scope = nGateway ? plat::kRouteScopeUniverse : plat::kRouteScopeLink;
    int e = Table().Add(r, false);
    if (e == 0 || e == -EEXIST) return true;
    if (e == -ENETUNREACH && nGateway && nIndex > 0) {
        // The gateway is on none of the interface's networks: the route on
        // the link itself.
        r.gateway = 0;
        r.scope = plat::kRouteScopeLink;
        e = Table().Add(r, false);
        if (e == 0 || e == -EEXIST) {
            KXLOG("ROUTE: CreateIpForwardEntry succeeded with dwForwardMetric1= %d and dwForwardType=%d", 1,
                  static_cast<int>(ROUTE_TYPE_DIRECT));
            return true;
        }
    }
    KXLOG("CreateIpForwardEntry error %d", -e);
    LogMissingRight(e);
    return false;
}

bool CqelRoute::DelRoute(uint32_t nDest, uint32_t nMask, uint32_t nGateway, int32_t nIndex) {
    int e = 0;
    int nLength = MaskLength(nMask);
    if (nIndex == TUN_ADAPTER_INDEX_INVALID) {
        KXLOG("ROUTE: %s :adapter_index %d Error", IpToString(nDest).c_str(), nIndex);
    } else {
        plat::Route r;
        r.dst = nDest;
        r.length = static_cast<uint8_t>(nLength < 0 ? 0 : nLength);
        r.gateway = nGateway;
        r.ifindex = nIndex;
        r.protocol = VELMIO_ROUTE_PROTOCOL;  // never a route of the user's
        e = nLength < 0 ? -EINVAL : Table().Delete(r);
        if (e == 0 || e == -ESRCH) return true;
        LogMissingRight(e);
        KXLOG("ROUTE: %s route deletion failed using  DeleteIpForwardEntry: %d", IpToString(nDest).c_str(),
              -e);
    }
    KXWNDLOG(u"del route:%s mask:%sgetway:%sindex:%d", Dotted(nDest).c_str(), Dotted(nMask).c_str(),
             Dotted(nGateway).c_str(), nIndex);
    return false;
}

bool CqelRoute::AddHostRouteMask(uint32_t nIp, uint32_t nMask) {
    if (!nIp) return false;
    if (IsLoopback(nIp)) return true;
    int nLength = MaskLength(nMask);
    std::vector<plat::Route> rows;
    if (nLength < 0 || !get_windows_routing_table(rows)) return false;
    const plat::Route* pBest = GetBestRoute(rows);
    if (!pBest) return false;
    int e = Table().Add(CopyOfRow(*pBest, nIp & nMask, nLength), false);
    if (e == 0 || e == -EEXIST) return true;
    return AddRoute(nIp, nMask, pBest->gateway, pBest->ifindex);
}

bool CqelRoute::RenewHostRoute(uint32_t nIp) {
    if (!nIp) return false;
    if (IsLoopback(nIp)) return true;
    std::vector<plat::Route> rows;
    if (!get_windows_routing_table(rows)) return false;
    const plat::Route* pBest = GetBestRoute(rows);
    if (!pBest) {
        KXLOG("no default route for the host route of %s", IpToString(nIp).c_str());
        return false;
    }
    std::vector<plat::Route> stale;
    for (const plat::Route& r : rows) {
        if (r.dst != nIp || r.length != 32 || r.protocol != VELMIO_ROUTE_PROTOCOL) continue;
        if (r.gateway == pBest->gateway && r.ifindex == pBest->ifindex) return true;
        stale.push_back(r);
    }
    // Ours through a gateway or interface that no longer carries the
    // default route: it would keep the relay on a dead path.
    for (const plat::Route& r : stale) Table().Delete(r);
    int e = Table().Add(CopyOfRow(*pBest, nIp, 32), false);
    if (e == 0 || e == -EEXIST) return true;
    return AddRoute(nIp, 0xFFFFFFFF, pBest->gateway, pBest->ifindex);
}

void CqelRoute::DelInterfaceRoutes(int32_t nIndex) {
    std::vector<plat::Route> rows;
    if (nIndex <= 0 || !get_windows_routing_table(rows)) return;
    // The kernel's own routes of the interface stay: a tun device reaches
    // its peer through them.
    for (const plat::Route& r : rows)
        if (r.ifindex == nIndex && r.protocol != plat::kRouteProtoKernel) Table().Delete(r);
}

int CqelRoute::DeleteOwnRoutes() {
    int n = 0;
    int e = Table().DeleteProtocol(plat::kRouteTableMain, VELMIO_ROUTE_PROTOCOL, &n);
    if (e == 0) return n;
    LogMissingRight(e);
    KXLOG("deleting the routes of protocol %d: %s", VELMIO_ROUTE_PROTOCOL, std::strerror(-e));
    return -1;
}

bool CQelRouteDef::AddHostRoute() {
    return CqelRoute::GetInstance()->RenewHostRoute(m_nIp);
}

void GetRelayRouteDef(uint32_t nIp, CKxAutoReleaseT<CQelRouteDef>& holder) {
    static CKxSingleLock* s_pLock = new CKxSingleLock;
    static auto* s_pMap = new std::map<uint32_t, CKxAutoReleaseT<CQelRouteDef>>;
    CAutoLock lock(s_pLock);
    auto it = s_pMap->find(nIp);
    if (it != s_pMap->end()) {
        holder = it->second;
        return;
    }
    CKxAutoReleaseT<CQelRouteDef> def(new CQelRouteDef(nIp));
    (*s_pMap)[nIp] = def;
    holder = def;
    CqelRoute* pRoute = CqelRoute::GetInstance();
    if (!pRoute->IsDrivertMode()) pRoute->AddHostRoute(nIp);
}

CKxAutoReleaseT<CKxRef> CRelayHostRoutes::HoldHostRoute(uint32_t nIp) {
    CKxAutoReleaseT<CQelRouteDef> def;
    GetRelayRouteDef(nIp, def);
    def->AddHostRoute();
    return CKxAutoReleaseT<CKxRef>(def.Get());
}

AdapterInfo* GetAdaptersInfoList(std::vector<AdapterInfo*>& holder) {
    DeleteAdapterInfos(holder);
    EnumNetAdapters(holder);
    return holder.empty() ? nullptr : holder.front();
}

AdapterInfo* FindAdapterInfoByIndex(int32_t nIndex, std::vector<AdapterInfo*>& holder) {
    if (nIndex == TUN_ADAPTER_INDEX_INVALID) return nullptr;
    GetAdaptersInfoList(holder);
    for (AdapterInfo* a : holder)
        if (a->strInstanceId == std::to_string(nIndex)) return a;
    return nullptr;
}

int GetAdapterIndexByGuid(const char* pszName) {
    return CqelRoute::GetInstance()->Adapters().IndexByName(pszName);
}

int CompareNoCase(const char* a, const char* b) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    for (;; ++a, ++b) {
        int x = lower(static_cast<unsigned char>(*a)), y = lower(static_cast<unsigned char>(*b));
        if (x != y) return x < y ? -1 : 1;
        if (!x) return 0;
    }
}

CKxStringW FormatErrorText(uint32_t nCode) {
    CKxStringW text;
    text.Format(u"Error:%u %S", nCode, std::strerror(static_cast<int>(nCode)));
    return text;
}

CKxStringW FormatLastErrorText() {
    return FormatErrorText(static_cast<uint32_t>(errno));
}
