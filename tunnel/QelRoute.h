// The tunnel process's changes to the system's IPv4 routes.
//
// CqelRoute adds and deletes single routes, host routes through the best
// default route, and reads the main table as rows (plat::Route; a row with a
// gateway is of type 4, one without of type 3). Every route it adds carries
// the protocol number VELMIO_ROUTE_PROTOCOL: the kernel keeps that record
// with the route, so `ip route show proto 118` lists ours, and the start and
// the end of every tunnel process delete all of them (CleanUpOwnRoutes), also
// those a crashed process left. Nothing is written to a file for that; a
// reboot ends the routes and the record together.
//
// Relay host routes keep each relay reachable outside the tunnel: one
// CQelRouteDef per relay address for the life of the process
// (GetRelayRouteDef), whose route is added when it is made (not in
// packet-filter mode) and renewed on every connect through CRelayHostRoutes.
//
// The calls go to the kernel's table unless a test sets another, and read
// adapters through IRouteAdapters (the system's unless a test sets others).
// All addresses are IPv4 in network byte order; interface index -1 means
// "no adapter".
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "kxLib/kxAdapterInfo.h"
#include "kxLib/kxRef.h"
#include "kxLib/kxString.h"
#include "plat/route.h"
#include "tunnel/VpnRelayCore.h"

// rtm_protocol of every route the tunnel process adds.
inline constexpr uint8_t VELMIO_ROUTE_PROTOCOL = 118;
// Marker in the product folder while home-region routes may be in the
// system; it holds "yes".
inline constexpr const char16_t* ROUTE_CHINA_MARKER = u"route_china_add.txt";

inline constexpr int32_t TUN_ADAPTER_INDEX_INVALID = -1;
inline constexpr uint32_t ROUTE_TYPE_DIRECT = 3;
inline constexpr uint32_t ROUTE_TYPE_INDIRECT = 4;

inline uint32_t RouteRowType(const plat::Route& r) {
    return r.gateway ? ROUTE_TYPE_INDIRECT : ROUTE_TYPE_DIRECT;
}

// The prefix length of a contiguous mask (network byte order); -1 for
// another mask, which no kernel route can carry.
int MaskLength(uint32_t nMask);

// Logs once per process, also to "error_log.log" beside the executable,
// that changing routes needs CAP_NET_ADMIN, when nErr is -EPERM.
void LogMissingRight(int nErr);

// What the route code reads of the machine's adapters.
class IRouteAdapters {
public:
    virtual ~IRouteAdapters() = default;
    // The first IPv4 address of interface nIndex; 0 when it has none.
    virtual uint32_t FirstIpv4(int nIndex) = 0;
    // The index of the adapter named pszName; -1 when there is none.
    virtual int IndexByName(const char* pszName) = 0;
};

class CqelRoute {
public:
    static CqelRoute* GetInstance();

    // The table the calls go to; null: the kernel's. Not owned.
    void SetRouteTable(plat::RouteTable* pTable) { m_pTable = pTable; }
    plat::RouteTable& Table();
    // The adapters read; null: the system's. Not owned.
    void SetAdapters(IRouteAdapters* pAdapters) { m_pAdapters = pAdapters; }
    IRouteAdapters& Adapters();
    // The tunnel core's mode: in packet-filter mode relay definitions add no
    // route when they are made.
    void SetDrivertMode(bool b) { m_bDrivertMode = b; }
    bool IsDrivertMode() const { return m_bDrivertMode; }

    // The rows of one table; false (logged) when it cannot be read.
    bool ReadRoutes(uint32_t nTable, std::vector<plat::Route>& rows);
    // The main table's rows.
    bool get_windows_routing_table(std::vector<plat::Route>& rows) {
        return ReadRoutes(plat::kRouteTableMain, rows);
    }
    // The unicast default route with the lowest metric, the first of equal
    // ones; our own default routes do not count (a host route through the
    // tunnel's own default route would loop). Null when there is none.
    static const plat::Route* GetBestRoute(const std::vector<plat::Route>& rows);
    // The first IPv4 address of the best default route's adapter, or 0.
    uint32_t GetBestRouteIp();
    uint32_t GetAdapterFirstIp(int nIndex) { return nIndex > 0 ? Adapters().FirstIpv4(nIndex) : 0; }

    // Adds dest/mask through gateway on interface nIndex, metric 1. An
    // existing route counts as added; a gateway the kernel finds unreachable
    // is tried once more as a route on the link itself.
    bool AddRoute(uint32_t nDest, uint32_t nMask, uint32_t nGateway, int32_t nIndex);
    // Deletes our route dest/mask (through gateway on nIndex when given); a
    // missing route counts as deleted.
    bool DelRoute(uint32_t nDest, uint32_t nMask, uint32_t nGateway, int32_t nIndex);
    bool AddHostRoute(uint32_t nIp) { return AddHostRouteMask(nIp, 0xFFFFFFFF); }
    // nIp/nMask as a copy of the best default route; an existing one counts.
    // A loopback address needs none (true, nothing added).
    bool AddHostRouteMask(uint32_t nIp, uint32_t nMask);
    // Our host route of nIp through the best default route; one of ours
    // through another gateway or interface is replaced.
    bool RenewHostRoute(uint32_t nIp);
    // Deletes every route of interface nIndex but the kernel's own.
    void DelInterfaceRoutes(int32_t nIndex);
    // Deletes every main-table route of ours; the count, or -1 when the
    // table could not be read.
    int DeleteOwnRoutes();

private:
    plat::RouteTable* m_pTable = nullptr;
    IRouteAdapters* m_pAdapters = nullptr;
    std::atomic<bool> m_bDrivertMode{false};
};

// The host route of one relay address. Destroying it removes nothing: the
// clean-up at the end of the process does.
class CQelRouteDef : public CKxRef {
public:
    explicit CQelRouteDef(uint32_t nIp) : m_nIp(nIp) {}
    // Adds (or renews) the host route, in either mode.
    bool AddHostRoute();
    uint32_t GetIp() const { return m_nIp; }

private:
    uint32_t m_nIp;
};

// The definition of a relay address into holder: the one made before, or a
// new one, whose host route is added unless in packet-filter mode.
void GetRelayRouteDef(uint32_t nIp, CKxAutoReleaseT<CQelRouteDef>& holder);

// The relay connections' host routes: the relay's definition, its route
// renewed on every connect.
class CRelayHostRoutes : public IVpnHostRoutes {
public:
    CKxAutoReleaseT<CKxRef> HoldHostRoute(uint32_t nIp) override;
};

// The clean-up at the start of the tunnel process (before any relay
// connection) and at the end of its shutdown: deletes every route of ours,
// logs the count, and removes the home-region marker when none is left.
// The count, or -1 when the table could not be read.
int CleanUpOwnRoutes();

// The adapter information list (kxAdapterInfo.h) into holder, replacing what
// it held; the first entry, or null when there is none.
AdapterInfo* GetAdaptersInfoList(std::vector<AdapterInfo*>& holder);
// The adapter of interface nIndex from the list into holder; null for -1 and
// for an interface that is not in it.
AdapterInfo* FindAdapterInfoByIndex(int32_t nIndex, std::vector<AdapterInfo*>& holder);

// The interface index of an adapter name: the kernel's index of that name,
// else the first adapter of the list whose name equals it without regard to
// case; -1.
int GetAdapterIndexByGuid(const char* pszName);
// 0 when the two texts are equal after lower-casing ASCII letters.
int CompareNoCase(const char* a, const char* b);

// "Error:%u text" with the system's text of an errno value.
CKxStringW FormatErrorText(uint32_t nCode);
CKxStringW FormatLastErrorText();
