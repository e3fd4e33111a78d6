// The tun facility's lookup and installation, and the system side of the
// adapter-mode device (see QelTapWindows.h).
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kxLib/kxAddr.h"
#include "kxLib/kxChildProcess.h"
#include "kxLib/kxFile.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxSystem.h"
#include "kxLib/kxText.h"
#include "plat/route.h"
#include "plat/tun.h"
#include "tunnel/QelRoute.h"
#include "tunnel/QelTapWindows.h"

namespace {

class CSystemTap : public ITapSystem {
public:
    int NodeState(const std::string& strPath) override { return plat::TunNodeState(strPath.c_str()); }
    int MakeNode(const std::string& strPath) override { return plat::TunMakeNode(strPath.c_str()); }
    bool HasNetAdmin() override { return plat::HasCapNetAdmin(); }
    int Open(const std::string& strPath, const std::string& strName, std::string* pName, int* pFd) override {
        return plat::TunOpen(strPath.c_str(), strName.c_str(), pName, pFd);
    }
    void Close(int fd) override { plat::TunClose(fd); }
    int LinkIndex(const std::string& strName) override { return plat::LinkIndex(strName); }
    int LinkMtu(const std::string& strName) override { return plat::LinkMtu(strName); }
    int DisableIpv6(const std::string& strName) override { return plat::DisableIpv6(strName); }
    std::string KernelRelease() override { return plat::KernelRelease(); }
};

}  // namespace

ITapSystem& SystemTap() {
    static CSystemTap s_system;
    return s_system;
}

TapSettings TapSettings::FromEnv() {
    TapSettings s;
    if (const char* p = getenv("VELMIO_TUN_PATH"); p && *p) s.strNodePath = p;
    if (const char* p = getenv("VELMIO_TUN_NAME"); p && *p) s.strName = p;
    if (const char* p = getenv("VELMIO_TUN_MTU"); p && *p) {
        char* end = nullptr;
        long n = strtol(p, &end, 10);
        if (end && !*end && n >= kTapMinMtu && n <= kTapMaxMtu)
            s.nMtu = static_cast<int>(n);
        else
            KXLOG("VELMIO_TUN_MTU=%s is not an MTU from %d to %d; %d is used", p, kTapMinMtu, kTapMaxMtu,
                  s.nMtu);
    }
    return s;
}

CKxStringW SystemProgramPath(const char16_t* pszName) {
    std::vector<std::string> dirs = {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"};
    if (const char* p = getenv("VELMIO_SYSTEM_PROGRAM_DIRS"); p && *p) {
        dirs.clear();
        std::string all(p);
        size_t start = 0;
        while (start <= all.size()) {
            size_t colon = all.find(':', start);
            std::string d = all.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!d.empty()) dirs.push_back(d.back() == '/' ? d : d + "/");
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        if (dirs.empty()) dirs.push_back("/usr/sbin/");
    }
    const std::string name = KxWideToUtf8(pszName).c_str();
    for (const std::string& d : dirs)
        if (access((d + name).c_str(), X_OK) == 0) return KxUtf8ToWide((d + name).c_str());
    return KxUtf8ToWide((dirs.front() + name).c_str());
}

int InstallTapDriver(ITapSystem& system, const std::string& strNodePath, const TapInstallLog& log) {
    if (system.NodeState(strNodePath) == -ENOENT) {
        int e = system.MakeNode(strNodePath);
        if (e == 0)
            KXLOG("made the tun node %s", strNodePath.c_str());
        else
            KXLOG("the tun node %s cannot be made: %s", strNodePath.c_str(), strerror(-e));
    }
    const CKxStringW program = SystemProgramPath(u"modprobe");
    int nExitCode = 0;
    CKxStringA text = RunProcessCapture(program, {u"tun"}, false, nullptr, nullptr, &nExitCode);
    text.AppendFormat(" \r\n--%S---\r\n%S ret:%d\r\n", LocalTimeString().c_str(), program.c_str(), nExitCode);
    CKxFile file;
    if (file.OpenAppend(log.strCreateLog.IsEmpty() ? GetExeDirPath(u"crate_tun.txt") : log.strCreateLog))
        file.Write(text.c_str(), text.GetLength());
    CKxStringW line;
    line.Format(u"tapinstall return %d \r\n%s \r\n ", nExitCode, program.c_str());
    WriteLogFileW(line.c_str(), log.strLogPlace.IsEmpty() ? nullptr : log.strLogPlace.c_str());
    return nExitCode;
}

int CQelTapWindows::FindTapAdapter() {
    m_vtAdapterGuid.clear();
    int e = m_pSystem->NodeState(m_settings.strNodePath);
    if (e != 0) {
        KXLOG("no tun facility at %s: %s", m_settings.strNodePath.c_str(),
              e == -ENOENT ? "missing" : "not the tun device");
        return 0;
    }
    m_vtAdapterGuid.push_back(KxUtf8ToWide(m_settings.strName.c_str()));
    if (m_settings.strName.find('%') == std::string::npos)
        m_vtAdapterGuid.push_back(KxUtf8ToWide(kTapNamePattern));
    return static_cast<int>(m_vtAdapterGuid.size());
}

int CQelTapWindows::ReadConnectionNames() {
    m_mapConnName.clear();
    for (const CKxStringW& name : m_vtAdapterGuid) m_mapConnName[name] = name;
    return static_cast<int>(m_mapConnName.size());
}

int CQelTapWindows::GetDhcpState(int32_t nIndex) {
    if (nIndex <= 0) return 0;
    std::vector<plat::LinkAddr> addrs;
    if (CqelRoute::GetInstance()->Table().Addresses(nIndex, &addrs) != 0) return 0;
    const uint32_t nLocal = m_nLocalIp.load();
    for (const plat::LinkAddr& a : addrs)
        if (a.local != nLocal) return 2;
    return 1;
}

void CQelTapWindows::SetAdapterDhcp(const CKxStringW& strName, uint32_t nMs) {
    const int nIndex = m_pSystem->LinkIndex(KxWideToUtf8(strName.c_str()).c_str());
    plat::RouteTable& table = CqelRoute::GetInstance()->Table();
    std::vector<plat::LinkAddr> addrs;
    if (nIndex > 0 && table.Addresses(nIndex, &addrs) == 0) {
        for (const plat::LinkAddr& a : addrs) {
            int e = table.DeleteAddress(nIndex, a);
            if (e != 0 && e != -EADDRNOTAVAIL)
                KXLOG("address %s of %S stays: %s", IpToString(a.local).c_str(), strName.c_str(),
                      strerror(-e));
        }
        KXLOG("removed %d old address(es) of %S", static_cast<int>(addrs.size()), strName.c_str());
    }
    if (nMs) SleepMs(nMs);
}
