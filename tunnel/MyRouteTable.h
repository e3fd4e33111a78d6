// CMyRouteTable: does traffic to an IPv4 address stay on the direct path
// (IP_STATU_LOCAL) or go through the relays (IP_STATU_NODE)?
//
// Per prefix length 1 to 32 a hash map from network (network byte order,
// masked) to the range entries {key, metric} entered for it; an address is
// local when any prefix covers it, and the shortest covering prefix decides
// the key (the smallest key of that network's entries). Statuses pinned with
// SetIpStatus are final. Statuses GetIpStatus works out are remembered apart
// from them, forgotten whenever ranges are entered and dropped at 262,144
// entries, so a later range is never hidden by an earlier answer.
//
// The maps are dense_hash_maps with empty key 0 and deleted key 0xFFFFFFFF,
// so neither 0.0.0.0 nor 255.255.255.255 is ever stored. Every call takes
// the table lock.
//
// The home-region ranges (list 106: 8-byte records, u32 network and u32
// mask, both little-endian in host order) are entered under key 0 and
// metric 9999 by WriteChinaRoute, which with DeleteChinaRoute also writes and
// removes them as system routes (QelRoute.cpp).
#pragma once

#include <sparsehash/dense_hash_map>

#include <atomic>
#include <cstdint>
#include <vector>

#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxThread.h"

inline constexpr uint32_t IP_STATU_LOCAL = 0;
inline constexpr uint32_t IP_STATU_NODE = 1;

// The "no key" answer of the lookups.
inline constexpr uint32_t ROUTE_KEY_NONE = 0xFFFFFFFF;
// Metric of the home-region ranges.
inline constexpr uint32_t REGION_ROUTE_METRIC = 9999;
// Remembered statuses are dropped when they reach this many.
inline constexpr size_t IP_STATUS_REMEMBER_MAX = 262144;

class CMyRouteTable : public CKxSingleLock {
public:
    struct RangeEntry {
        uint32_t nKey;
        uint32_t nMetric;
    };

    CMyRouteTable();
    static CMyRouteTable* GetInstance();

    // The table index of a mask (network byte order): n - 1 for a mask of n
    // leading one bits, 0 for 0.0.0.0 and masks that are not contiguous.
    static int MaskToIndex(uint32_t nMask);

    // Enters one range (addresses in network byte order): the same network
    // and key again only replaces the metric. Forgets remembered statuses.
    void AddRange(uint32_t nIp, uint32_t nMask, uint32_t nKey, uint32_t nMetric);
    // The smallest key of the network nIp/nMask, or ROUTE_KEY_NONE.
    uint32_t LookupPrefix(uint32_t nIp, uint32_t nMask);
    // The key of the shortest prefix that covers nIp, or ROUTE_KEY_NONE.
    uint32_t LookupAddress(uint32_t nIp);

    // 0.0.0.0 and 255.255.255.255 (logged) and addresses ending in .255 are
    // local; then a pinned status; then a remembered one; else worked out
    // from the ranges, logged and remembered.
    uint32_t GetIpStatus(uint32_t nIp);
    // Pins a status (0.0.0.0 and 255.255.255.255 are logged and refused).
    void SetIpStatus(uint32_t nIp, uint32_t nStatus);
    bool IsChinaIp(uint32_t nIp) { return GetIpStatus(nIp) == IP_STATU_LOCAL; }

    // Enters the main and local tables' routes of the system, keyed by the
    // local side: the first address of the interface for a route through a
    // gateway, else the route's preferred source or its interface's first
    // address. Default routes, 255.255.255.255 and routes without a key are
    // left out. Packet-filter mode only.
    void ReadAllRoutTableToDrivert();

    // Enters the home-region ranges (once per process) and, outside the
    // packet-filter mode, adds them as system routes and writes the marker.
    void WriteChinaRoute(bool bDrivertMode);
    // Removes our home-region routes when they were added in this process or
    // a marker says an earlier one may have left them.
    void DeleteChinaRoute(bool bDrivertMode);

    // For tests: the count of remembered (not pinned) statuses, and the
    // entries of one network.
    size_t RememberedCount();
    std::vector<RangeEntry> Entries(uint32_t nIp, uint32_t nMask);

private:
    // Addresses in network byte order vary least in their low byte (the
    // first octet), where the maps take their bucket from: mix all bits in.
    struct IpHash {
        size_t operator()(uint32_t x) const {
            x ^= x >> 16;
            x *= 0x7FEB352Du;
            x ^= x >> 15;
            x *= 0x846CA68Bu;
            x ^= x >> 16;
            return x;
        }
    };
    using Map = google::dense_hash_map<uint32_t, uint32_t, IpHash>;
    using PrefixMap = google::dense_hash_map<uint32_t, std::vector<RangeEntry>, IpHash>;

    void AddRangeLocked(uint32_t nIp, uint32_t nMask, uint32_t nKey, uint32_t nMetric);
    uint32_t LookupPrefixLocked(uint32_t nNet, int nIndex);
    void ForgetRemembered();

    PrefixMap m_mapPrefix[32];
    Map m_mapPinned;
    Map m_mapRemembered;
    const uint32_t m_nRegionKey = 0;
    // Set by the login's completion thread, read by the shutdown.
    std::atomic<bool> m_bRegionApplied{false};
    std::atomic<bool> m_bRegionInSystem{false};
};

// Fills buffer with the home-region list (list 106), position 0.
void LoadChinaIpList(CKxMemBuffer& buffer);
