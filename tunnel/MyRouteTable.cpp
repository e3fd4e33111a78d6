// The address table: per-prefix maps, statuses, and the system's routes
// entered in packet-filter mode.
#include "tunnel/MyRouteTable.h"

#include <arpa/inet.h>

#include <bit>
#include <map>

#include "kxLib/kxAddr.h"
#include "kxLib/kxLog.h"
#include "tunnel/DomainLists.h"
#include "tunnel/QelRoute.h"

namespace {

bool IsBadAddress(uint32_t nIp) {
    return nIp == 0 || nIp == 0xFFFFFFFF;
}

const char* StatusName(uint32_t nStatus) {
    return nStatus == IP_STATU_NODE ? "IP_STATU_NODE" : "IP_STATU_LOCAL";
}

}  // namespace

CMyRouteTable::CMyRouteTable() {
    for (PrefixMap& m : m_mapPrefix) {
        m.set_empty_key(0);
        m.set_deleted_key(0xFFFFFFFF);
    }
    for (Map* m : {&m_mapPinned, &m_mapRemembered}) {
        m->set_empty_key(0);
        m->set_deleted_key(0xFFFFFFFF);
    }
}

CMyRouteTable* CMyRouteTable::GetInstance() {
    static CMyRouteTable* s_pTable = new CMyRouteTable;  // never freed: threads use it until the end
    return s_pTable;
}

int CMyRouteTable::MaskToIndex(uint32_t nMask) {
    uint32_t host = ntohl(nMask);
    int n = std::countl_one(host);
    if (n == 32) return 31;
    uint32_t contiguous = n ? ~(0xFFFFFFFFu >> n) : 0;
    return n && host == contiguous ? n - 1 : 0;
}

void CMyRouteTable::AddRange(uint32_t nIp, uint32_t nMask, uint32_t nKey, uint32_t nMetric) {
    CAutoLock lock(this);
    AddRangeLocked(nIp, nMask, nKey, nMetric);
}

void CMyRouteTable::AddRangeLocked(uint32_t nIp, uint32_t nMask, uint32_t nKey, uint32_t nMetric) {
    uint32_t nNet = nIp & nMask;
    // The maps cannot hold their empty and deleted keys; such a network is
    // never matched anyway.
    if (IsBadAddress(nNet)) return;
    ForgetRemembered();
    std::vector<RangeEntry>& list = m_mapPrefix[MaskToIndex(nMask)][nNet];
    for (RangeEntry& e : list) {
        if (e.nKey == nKey) {
            e.nMetric = nMetric;
            return;
        }
    }
    list.push_back({nKey, nMetric});
}

uint32_t CMyRouteTable::LookupPrefixLocked(uint32_t nNet, int nIndex) {
    if (IsBadAddress(nNet)) return ROUTE_KEY_NONE;
    auto it = m_mapPrefix[nIndex].find(nNet);
    if (it == m_mapPrefix[nIndex].end()) return ROUTE_KEY_NONE;
    uint32_t nKey = ROUTE_KEY_NONE;
    for (const RangeEntry& e : it->second)
        if (e.nKey < nKey) nKey = e.nKey;
    return nKey;
}

uint32_t CMyRouteTable::LookupPrefix(uint32_t nIp, uint32_t nMask) {
    CAutoLock lock(this);
    return LookupPrefixLocked(nIp & nMask, MaskToIndex(nMask));
}

uint32_t CMyRouteTable::LookupAddress(uint32_t nIp) {
    CAutoLock lock(this);
    for (int n = 1; n <= 32; ++n) {
        uint32_t nKey = LookupPrefixLocked(nIp & plat::PrefixMask(n), n - 1);
        if (nKey != ROUTE_KEY_NONE) return nKey;
    }
    return ROUTE_KEY_NONE;
}

uint32_t CMyRouteTable::GetIpStatus(uint32_t nIp) {
    if (IsBadAddress(nIp)) {
        KXLOG("*****erro to GetIpStatus nIp %0x ==================================", nIp);
        return IP_STATU_LOCAL;
    }
    if ((ntohl(nIp) & 0xFF) == 255) return IP_STATU_LOCAL;
    CAutoLock lock(this);
    auto pinned = m_mapPinned.find(nIp);
    if (pinned != m_mapPinned.end()) return pinned->second;
    auto known = m_mapRemembered.find(nIp);
    if (known != m_mapRemembered.end()) return known->second;
    uint32_t nKey = LookupAddress(nIp);
    uint32_t nStatus = nKey == ROUTE_KEY_NONE ? IP_STATU_NODE : IP_STATU_LOCAL;
    KXLOG("%s in get %s(%s)", IpToString(nIp).c_str(), IpToString(nKey).c_str(), StatusName(nStatus));
    if (m_mapRemembered.size() >= IP_STATUS_REMEMBER_MAX) m_mapRemembered.clear();
    m_mapRemembered[nIp] = nStatus;
    return nStatus;
}

void CMyRouteTable::SetIpStatus(uint32_t nIp, uint32_t nStatus) {
    if (IsBadAddress(nIp)) {
        KXLOG("*****erro to SetIpStatus nIp %0x ==================================", nIp);
        return;
    }
    KXLOG("%s SetIpStatus %d", IpToString(nIp).c_str(), static_cast<int>(nStatus));
    CAutoLock lock(this);
    m_mapPinned[nIp] = nStatus;
    m_mapRemembered.erase(nIp);
}

size_t CMyRouteTable::RememberedCount() {
    CAutoLock lock(this);
    return m_mapRemembered.size();
}

std::vector<CMyRouteTable::RangeEntry> CMyRouteTable::Entries(uint32_t nIp, uint32_t nMask) {
    if (IsBadAddress(nIp & nMask)) return {};
    CAutoLock lock(this);
    PrefixMap& m = m_mapPrefix[MaskToIndex(nMask)];
    auto it = m.find(nIp & nMask);
    return it == m.end() ? std::vector<RangeEntry>{} : it->second;
}

void CMyRouteTable::ForgetRemembered() {
    if (!m_mapRemembered.empty()) m_mapRemembered.clear();
}

void CMyRouteTable::ReadAllRoutTableToDrivert() {
    CAutoLock lock(this);
    CqelRoute* pRoute = CqelRoute::GetInstance();
    std::vector<plat::Route> rows;
    if (!pRoute->ReadRoutes(plat::kRouteTableMain, rows)) return;
    std::vector<plat::Route> local;
    if (pRoute->ReadRoutes(plat::kRouteTableLocal, local))
        rows.insert(rows.end(), local.begin(), local.end());

    std::map<int, uint32_t> mapIfAddr;  // each interface is looked up once
    auto ifAddr = [&](int nIndex) {
        auto it = mapIfAddr.find(nIndex);
        if (it != mapIfAddr.end()) return it->second;
        uint32_t nAddr = pRoute->GetAdapterFirstIp(nIndex);
        if (!nAddr) KXLOG("error get idx:%d", nIndex);
        return mapIfAddr[nIndex] = nAddr;
    };
    for (const plat::Route& r : rows) {
        uint32_t nKey = 0;
        if (r.gateway)
            nKey = ifAddr(r.ifindex);
        else
            nKey = r.prefsrc ? r.prefsrc : ifAddr(r.ifindex);
        if (r.dst == 0 || r.dst == 0xFFFFFFFF || nKey == 0) continue;
        AddRangeLocked(r.dst, plat::PrefixMask(r.length), nKey, r.metric);
    }
}

void LoadChinaIpList(CKxMemBuffer& buffer) {
    LoadMemResource(buffer, MEM_REGION_LIST);
    buffer.Rewind();
}
