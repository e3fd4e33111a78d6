// The adapter-mode tunnel device (see QelTapWindows.h).
#include "tunnel/QelTapWindows.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kxLib/kxAddr.h"
#include "kxLib/kxDebugStack.h"
#include "kxLib/kxDns.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxMemPool.h"
#include "kxLib/kxThread.h"
#include "plat/fd.h"
#include "plat/route.h"
#include "plat/socket.h"
#include "plat/tun.h"
#include "tunnel/QelRoute.h"

namespace {

constexpr uint32_t kHalfMask = 0x80000000u;  // 128.0.0.0, host order

}  // namespace

CQelTapWindows::CQelTapWindows(const TapSettings& settings, ITapSystem* pSystem)
    : m_settings(settings), m_pSystem(pSystem ? pSystem : &SystemTap()) {
    m_nReadWaitMs = kTapReadWaitMs;
    plat::OpenWake(&m_nWake);
}

CQelTapWindows::~CQelTapWindows() {
    CloseTun();
    CloseDevice();
    plat::CloseFd(m_nWake);
}

std::string CQelTapWindows::GetIfName() {
    std::lock_guard<std::mutex> lock(m_lockDevice);
    return m_strIfName;
}

bool CQelTapWindows::PauseUnlessStopped(uint32_t nMs) {
    if (IsQuit()) return true;
    plat::WaitReadable(m_nWake, static_cast<int64_t>(nMs));  // the stop's wake ends it early
    return IsQuit();
}

void CQelTapWindows::ReportOpenError() {
    if (m_fnOpenError) m_fnOpenError();
}

void CQelTapWindows::CloseDevice() {
    std::lock_guard<std::mutex> lock(m_lockDevice);
    int fd = m_nDevice.exchange(-1);
    if (fd >= 0) m_pSystem->Close(fd);
    m_nIndex = -1;
    m_bRouted = false;
}

void CQelTapWindows::OnClient() {
    if (!m_pSystem->HasNetAdmin()) {
        SetOpened();
        const char* pszWhy = "the tunnel process lacks CAP_NET_ADMIN, which opening a tun device needs";
        KXWNDLOG(u"Fail to Open tun!");
        KXLOG("Fail to Open tun! %s", pszWhy);
        WriteLogFileA((CKxStringA("Fail to Open tun! ") + pszWhy).c_str(), u"error_log.log");
        ReportOpenError();
        return;
    }
    // The machine's own side, before the device's servers replace the
    // resolvers.
    CLocalDnsInfo::GetInstance()->Refresh();
    bool bInstallTried = false;
    bool bReopen = false;
    while (!IsQuit()) {
        // A device that failed is opened again after a pause, so that a
        // device that keeps failing does not spin.
        if (bReopen && PauseUnlessStopped(kTapReopenPauseMs)) break;
        if (OpenTun(m_nLocalIp, m_nPeerIp, m_nDns1, m_nDns2) < 0) {
            if (!m_vtAdapterGuid.empty() || bInstallTried) {
                ReportOpenError();
                break;
            }
            bInstallTried = true;
            InstallTapDriver(*m_pSystem, m_settings.strNodePath, m_installLog);
            if (PauseUnlessStopped(kTapInstallPauseMs)) break;
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_lockConfig);
            AddTunRoutes();
            m_bRouted = true;
        }
        // The writer before the opened flag: whoever sees the flag sees the
        // writer started.
        StartWriter();
        m_bOpened = 1;
        OnReadTun();
        {
            std::lock_guard<std::mutex> lock(m_lockConfig);
            SetMediaStatus(false);
            CloseDevice();
        }
        bReopen = true;
    }
    // Start waits for the open attempts; a stop before any must not hold it.
    SetOpened();
}

int CQelTapWindows::OpenTun(uint32_t nLocal, uint32_t nPeer, uint32_t nDns1, uint32_t nDns2) {
    FindTapAdapter();
    ReadConnectionNames();
    int nPos = -1;
    int nErr = 0;
    int fd = -1;
    std::string strTried, strName;
    for (size_t i = 0; i < m_vtAdapterGuid.size(); ++i) {
        strTried = KxWideToUtf8(m_vtAdapterGuid[i].c_str()).c_str();
        nErr = m_pSystem->Open(m_settings.strNodePath, strTried, &strName, &fd);
        if (nErr == 0) {
            nPos = static_cast<int>(i);
            break;
        }
    }
    SetOpened();
    if (nPos < 0) {
        KXWNDLOG(u"Fail to Open tun!%S", strTried.c_str());
        KXLOG("Fail to Open tun!%s %s", strTried.c_str(), nErr ? strerror(-nErr) : "no tun facility");
        return -1;
    }
    ++m_nOpenCount;
    const int nIndex = m_pSystem->LinkIndex(strName);
    {
        std::lock_guard<std::mutex> lock(m_lockDevice);
        m_nDevice = fd;
        m_strIfName = strName;
        m_nIndex = nIndex > 0 ? nIndex : -1;
    }
    KXLOG("opened tun device %s (index %d)", strName.c_str(), nIndex);
    plat::RouteTable& table = CqelRoute::GetInstance()->Table();
    if (int e = table.SetMtu(nIndex, m_settings.nMtu))
        KXLOG("MTU %d refused: %s", m_settings.nMtu, strerror(-e));
    // Before the link is up, so that it never gets an IPv6 address.
    if (int e = m_pSystem->DisableIpv6(strName); e && e != -ENOENT)
        KXLOG("IPv6 stays on %s: %s", strName.c_str(), strerror(-e));
    GetTapVersion();
    GetTapMTU();
    if (GetDhcpState(m_nIndex) != 1) SetAdapterDhcp(KxUtf8ToWide(strName.c_str()), 0);
    {
        std::lock_guard<std::mutex> lock(m_lockConfig);
        m_nLocalIp = nLocal;
        m_nPeerIp = nPeer;
        ApplyIpConfig(nLocal, nPeer);
    }
    SetDhcpMasq(nLocal, nPeer);
    if (nDns1 != 0) SetDhcpDNS(nDns1, nDns2);
    SetMediaStatus(true);
    FlushIpNetTable();
    FlushDnsCache();
    return nPos;
}

CKxStringW CQelTapWindows::GetTapVersion() {
    const std::string release = m_pSystem->KernelRelease();
    int nMajor = 0, nMinor = 0;
    CKxStringW text;
    if (sscanf(release.c_str(), "%d.%d", &nMajor, &nMinor) != 2) return text;
    text.Format(u"%d.%d %s", nMajor, nMinor, u"");
    KXWNDLOG(u"TAP-Windows Driver Version %d.%d %s", nMajor, nMinor, u"");
    return text;
}

int CQelTapWindows::GetTapMTU() {
    const int nMtu = m_pSystem->LinkMtu(GetIfName());
    if (nMtu <= 0) return 0;
    KXWNDLOG(u"TAP-Windows MTU=%d", nMtu);
    return nMtu;
}

bool CQelTapWindows::SetDhcpMasq(uint32_t, uint32_t) {
    return true;
}

bool CQelTapWindows::SetMediaStatus(bool bConnected) {
    const int nIndex = m_nIndex.load();
    if (nIndex <= 0) return false;
    int e = CqelRoute::GetInstance()->Table().SetLinkUp(nIndex, bConnected);
    if (e) KXLOG("link %s refused: %s", bConnected ? "up" : "down", strerror(-e));
    return e == 0;
}

bool CQelTapWindows::ApplyIpConfig(uint32_t nLocal, uint32_t nPeer) {
    const int nIndex = m_nIndex.load();
    if (nIndex <= 0) return false;
    plat::RouteTable& table = CqelRoute::GetInstance()->Table();
    int e = table.SetPointToPoint(nIndex, nLocal, nPeer);
    if (e) {
        KXWNDLOG(
            u"ERROR: The TAP-Windows driver rejected a DeviceIoControl call to set Point-to-Point mode, "
            u"which is "
            u"required for --dev tun");
        KXLOG("address %s peer %s refused: %s", IpToString(nLocal).c_str(), IpToString(nPeer).c_str(),
              strerror(-e));
        return false;
    }
    // The new address is in; the old ones leave only now, so that the
    // device is never without one.
    std::vector<plat::LinkAddr> addrs;
    if (table.Addresses(nIndex, &addrs) == 0)
        for (const plat::LinkAddr& a : addrs)
            if (a.local != nLocal || a.length != 32) table.DeleteAddress(nIndex, a);
    return true;
}

void CQelTapWindows::SetIpConfig(uint32_t nLocal, uint32_t nPeer) {
    std::lock_guard<std::mutex> lock(m_lockConfig);
    const bool bChanged = nLocal != m_nLocalIp.load() || nPeer != m_nPeerIp.load();
    m_nLocalIp = nLocal;
    m_nPeerIp = nPeer;
    if (!ApplyIpConfig(nLocal, nPeer)) return;
    // The kernel drops the routes that used the old address: put them
    // back for the new peer.
    if (m_bRouted && bChanged) AddTunRoutes();
}

void CQelTapWindows::SetDhcpDNS(uint32_t nDns1, uint32_t nDns2) {
    m_nDns1 = nDns1;
    m_nDns2 = nDns2;
    if (m_fnDns) m_fnDns(nDns1, nDns2);
}

void CQelTapWindows::AddTunRoutes() {
    CqelRoute* pRoute = CqelRoute::GetInstance();
    const int nIndex = m_nIndex.load();
    const uint32_t nLocal = m_nLocalIp.load();
    const uint32_t nPeer = m_nPeerIp.load();
    pRoute->DelInterfaceRoutes(nIndex);
    if (nLocal != htonl(INADDR_LOOPBACK)) pRoute->AddRoute(nLocal, 0xFFFFFFFF, nPeer, nIndex);
    if (!m_bGlobalRoute) return;
    // Two halves outrank any default route without replacing it; a full
    // default route when the halves are refused.
    if (pRoute->AddRoute(0, htonl(kHalfMask), nPeer, nIndex)) {
        pRoute->AddRoute(htonl(kHalfMask), htonl(kHalfMask), nPeer, nIndex);
    } else if (!pRoute->AddRoute(0, 0, nPeer, nIndex)) {
        KXLOG("no default route through the tunnel device");
    }
    // The kernel refuses this one (host bits outside the mask); it is
    // logged and nothing else depends on it.
    pRoute->AddRoute(nPeer, htonl(kHalfMask), nPeer, nIndex);
}

int CQelTapWindows::OnReadTun() {
    StartWriter();
    const int fd = m_nDevice.load();
    CKxMemBuffer* pMem = nullptr;
    uint64_t llTotal = 0;
    int nErr = 0;
    while (!IsQuit() && !nErr) {
        int nRead = 0;
        for (; nRead < kTapReadBatch; ++nRead) {
            if (!pMem) pMem = CKxMemPool::NewMem(kTapBufferSize, "CQelTapWindows::OnReadTun");
            pMem->SetSize(kTapBufferSize);
            long n = plat::TunReadNow(fd, pMem->GetData() + kTunHeadRoom, kTapReadMax);
            if (n == -EAGAIN) break;
            if (n <= 0) {
                nErr = n == 0 ? ENODEV : static_cast<int>(-n);
                break;
            }
            pMem->SetSizePos(kTunHeadRoom + static_cast<int>(n), kTunHeadRoom);
            llTotal += static_cast<uint64_t>(n);
            if (DeliverTun(pMem)) pMem = nullptr;  // the reader keeps it
        }
        if (m_pReader) m_pReader->OnProcessTun();
        if (nErr || nRead == kTapReadBatch) continue;
        // Nothing waits: a quiet device is no failure, and each quiet wait
        // lets the reader process what it holds.
        for (;;) {
            int w = plat::TunWaitReadable(fd, m_nReadWaitMs, m_nWake);
            if (w == -ETIMEDOUT) {
                if (m_pReader) m_pReader->OnProcessTun();
                if (IsQuit()) break;
                continue;
            }
            if (w < 0 && w != -ECANCELED) nErr = -w;
            break;
        }
    }
    CKxMemPool::FreeMem(pMem);
    if (nErr) {
        if (m_pReader) m_pReader->OnProcessTun();
        KXLOG("read error.%d", nErr);
        CKxStringW line;
        line.Format(u"tap error:Error:%d %S", nErr, strerror(nErr));
        WriteLogFileW(line.c_str(),
                      m_installLog.strLogPlace.IsEmpty() ? nullptr : m_installLog.strLogPlace.c_str());
    }
    KXLOG("tun read loop ends after %llu bytes", static_cast<unsigned long long>(llTotal));
    return nErr;
}

void CQelTapWindows::OnWriteTun() {
    std::list<CKxMemBuffer*> batch;
    while (!IsQuit()) {
        WaitWrite(KX_INFINITE);
        TakeWriteQueue(&batch);
        {
            std::lock_guard<std::mutex> lock(m_lockDevice);
            const int fd = m_nDevice.load();
            for (CKxMemBuffer* p : batch) {
                if (IsQuit() || !p) break;
                if (fd < 0) break;  // between two devices: the batch is dropped
                long n = plat::TunWrite(fd, p->GetCurPtr(), static_cast<size_t>(p->GetRemaining()));
                if (n == -EAGAIN) {
                    CKxDebugStackScope scope(m_pTrace ? m_pTrace : CKxDebugStack::GetInstance(),
                                             "dwError == ERROR_IO_PENDING", -1);
                    for (int i = 0; i < kTapWriteWaits && n == -EAGAIN && !IsQuit(); ++i) {
                        if (plat::TunWaitWritable(fd, kTapWriteWaitMs, m_nWake) == -ECANCELED) break;
                        n = plat::TunWrite(fd, p->GetCurPtr(), static_cast<size_t>(p->GetRemaining()));
                    }
                    if (n == -EAGAIN) KXLOG("***************************Tun error. once.%d", p->GetSize());
                }
                if (n < 0 && n != -EAGAIN) KXLOG("Error WriteFile for qeltun:%d", static_cast<int>(-n));
            }
        }
        CKxMemPool::FreeMemList(batch);
    }
}

void CQelTapWindows::CloseTun() {
    SetQuit();
    plat::Wake(m_nWake);
    StopThreads(kTapJoinMs);
}
