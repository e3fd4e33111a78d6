// The home-region routes: entered into the address table and, outside the
// packet-filter mode, added to the system at login and removed at shutdown,
// with the marker file that outlives a crash; and the clean-up of every
// route of ours at the start and end of a tunnel process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kxLib/kxAddr.h"
#include "kxLib/kxFile.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxSystem.h"
#include "kxLib/kxText.h"
#include "plat/file.h"
#include "tunnel/MyRouteTable.h"
#include "tunnel/QelRoute.h"

namespace {

CKxStringW MarkerPath() {
    CKxStringW dir = GetProgramDataDir(u"velmio");
    if (dir.IsEmpty()) return dir;
    return dir + ROUTE_CHINA_MARKER;
}

// The product folder may be a user's while the tunnel runs as root for that
// user: the marker is reached through the checked folder, never through a
// link.
void WriteMarker(const CKxStringW& path) {
    const std::string p = KxWideToUtf8(path.c_str()).c_str();
    int fd = -1;
    int r = plat::OpenInOwnedFolder(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, false, &fd);
    if (r != 0) {
        KXLOG("the marker %s cannot be written: %s", p.c_str(), strerror(-r));
        return;
    }
    if (write(fd, "yes", 3) != 3) KXLOG("the marker %s cannot be written: %s", p.c_str(), strerror(errno));
    close(fd);
}

void RemoveMarker(const CKxStringW& path) {
    const std::string p = KxWideToUtf8(path.c_str()).c_str();
    int r = plat::RemoveInOwnedFolder(p.c_str());
    if (r != 0 && r != -ENOENT) KXLOG("the marker %s cannot be removed: %s", p.c_str(), strerror(-r));
}

// One record of the list; false at the end (a partial record is ignored).
bool NextRecord(CKxMemBuffer& list, uint32_t* pIp, uint32_t* pMask) {
    if (list.GetRemaining() < 8) return false;
    *pIp = htonl(list.ReadU32());
    *pMask = htonl(list.ReadU32());
    return true;
}

}  // namespace

void CMyRouteTable::WriteChinaRoute(bool bDrivertMode) {
    KXLOG(
        "\r\n\r\n *************************\r\n\t\t Add china route to system or driver[%d] "
        "\r\n**************************\r\n",
        bDrivertMode ? 1 : 0);
    if (m_bRegionApplied) return;
    CKxMemBuffer list;
    LoadChinaIpList(list);
    CqelRoute* pRoute = CqelRoute::GetInstance();
    std::vector<plat::Route> rows;
    const plat::Route* pBest = nullptr;
    if (!bDrivertMode && pRoute->get_windows_routing_table(rows)) pBest = CqelRoute::GetBestRoute(rows);

    int nAdded = 0, nFailed = 0;
    uint32_t nIp = 0, nMask = 0;
    while (NextRecord(list, &nIp, &nMask)) {
        AddRange(nIp, nMask, m_nRegionKey, REGION_ROUTE_METRIC);
        if (bDrivertMode) continue;
        int nLength = MaskLength(nMask);
        int e = 0;
        bool bDone = false;
        if (pBest && nLength >= 0) {
            plat::Route r = *pBest;
            r.dst = nIp & nMask;
            r.length = static_cast<uint8_t>(nLength);
            r.protocol = VELMIO_ROUTE_PROTOCOL;
            r.table = plat::kRouteTableMain;
            e = pRoute->Table().Add(r, false);
            bDone = e == 0 || e == -EEXIST;
            LogMissingRight(e);
        }
        if (!bDone) {
            KXLOG("add route error:%s %s st:%d lastError:%d", IpToString(nIp).c_str(),
                  IpToString(nMask).c_str(), -e, -e);
            if (pBest) bDone = pRoute->AddRoute(nIp, nMask, pBest->gateway, pBest->ifindex);
        }
        // A range the kernel refused stays refused: it is counted, not
        // handed to another program.
        bDone ? ++nAdded : ++nFailed;
    }
    if (!bDrivertMode) {
        KXLOG("home-region routes: %d added, %d refused", nAdded, nFailed);
        m_bRegionInSystem = true;
        CKxStringW marker = MarkerPath();
        if (!marker.IsEmpty()) WriteMarker(marker);
    }
    m_bRegionApplied = true;
}

void CMyRouteTable::DeleteChinaRoute(bool bDrivertMode) {
    if (bDrivertMode) return;  // the ranges went into the address table only
    CKxStringW marker = MarkerPath();
    if (!m_bRegionInSystem && (marker.IsEmpty() || !FileExists(marker))) return;
    CKxMemBuffer list;
    LoadChinaIpList(list);
    plat::RouteTable& table = CqelRoute::GetInstance()->Table();
    int nFailed = 0;
    uint32_t nIp = 0, nMask = 0;
    while (NextRecord(list, &nIp, &nMask)) {
        int nLength = MaskLength(nMask);
        if (nLength < 0) continue;
        // Our own route of the prefix, whatever its gateway: the default
        // route may have changed since it was added, and a user's route of
        // the same prefix is not ours to remove.
        plat::Route r;
        r.dst = nIp & nMask;
        r.length = static_cast<uint8_t>(nLength);
        r.protocol = VELMIO_ROUTE_PROTOCOL;
        int e = table.Delete(r);
        if (e == 0 || e == -ESRCH) continue;
        LogMissingRight(e);
        KXLOG("delete route error:%s %s st:%d lastError:%d", IpToString(nIp).c_str(),
              IpToString(nMask).c_str(), -e, -e);
        ++nFailed;
    }
    if (nFailed) KXLOG("home-region routes: %d could not be deleted", nFailed);
    m_bRegionInSystem = false;
    if (!marker.IsEmpty()) RemoveMarker(marker);
}

int CleanUpOwnRoutes() {
    int n = CqelRoute::GetInstance()->DeleteOwnRoutes();
    KXLOG("clean-up: %d routes of protocol %d deleted", n, VELMIO_ROUTE_PROTOCOL);
    if (n < 0) return n;
    CKxStringW marker = MarkerPath();
    if (!marker.IsEmpty()) RemoveMarker(marker);
    return n;
}
