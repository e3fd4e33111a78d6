// The machine's DNS and IPv6 settings while the tunnel runs (see SetDns.h).
#include "tunnel/SetDns.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "kxLib/kxAdapterInfo.h"
#include "kxLib/kxAddr.h"
#include "kxLib/kxConstants.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxString.h"
#include "kxLib/kxTea.h"
#include "plat/file.h"
#include "plat/ipv6.h"
#include "plat/netif.h"
#include "plat/paths.h"
#include "plat/resolver.h"
#include "plat/resolvers.h"
#include "tunnel/QelRoute.h"
#include "tunnel/QelTun.h"

namespace {

std::mutex g_envLock;
const SetDnsEnv* g_pEnv = nullptr;

// The places in use: the test's, every empty member filled with the system's.
SetDnsEnv CurrentEnv() {
    SetDnsEnv env;
    {
        std::lock_guard<std::mutex> lock(g_envLock);
        if (g_pEnv) env = *g_pEnv;
    }
    if (env.resolvConf.empty()) env.resolvConf = plat::DefaultResolverPaths().conf;
    if (env.productDir.empty()) env.productDir = plat::ProductDir();
    if (!env.productDir.empty() && env.productDir.back() != '/') env.productDir += '/';
    if (env.procSys.empty()) env.procSys = plat::ProcSysRoot();
    if (env.netRoot.empty()) env.netRoot = plat::NetClassRoot();
    if (!env.fnBestRoute) env.fnBestRoute = GetBestRouteAdapter;
    if (!env.fnListIpv6) env.fnListIpv6 = plat::ListPermanentIpv6;
    if (!env.fnAddIpv6) env.fnAddIpv6 = plat::AddIpv6Address;
    if (!env.fnFlush) env.fnFlush = [] { CQelTun::FlushDnsCache(); };
    return env;
}

// A failed restore that may succeed later keeps its store.
bool KeepsStore(int r) {
    return r == -EACCES || r == -EPERM || r == -EROFS || r == -EIO;
}

const char* ErrText(int r) {
    return strerror(r < 0 ? -r : r);
}

std::string IpText(uint32_t nIp) {
    return IpToString(nIp);
}

// The stores lie in the product folder, which may be the served user's.
void RemoveStore(const std::string& path) {
    int r = plat::RemoveInOwnedFolder(path.c_str());
    if (r != 0 && r != -ENOENT) KXLOG("%s cannot be removed: %s", path.c_str(), ErrText(r));
}

// One "dns_config.config" line.
std::u16string ConfigLine(const std::string& ip, const std::string& name, bool bDhcp,
                          const std::string& dns) {
    CKxStringA line;
    line.Format("ip:%s name:\"%s\" dhcp:%d dns:\"%s\"", ip.c_str(), name.c_str(), bDhcp ? 1 : 0, dns.c_str());
    CKxStringW wide = KxUtf8ToWide(line.c_str());
    return std::u16string(wide.c_str(), static_cast<size_t>(wide.GetLength()));
}

std::string Utf16LeBytes(const std::u16string& text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// Logs the recorded adapter lines; the ones that do not parse are skipped.
void LogConfigLines(const std::string& bytes) {
    std::u16string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             static_cast<unsigned char>(bytes[i + 1]) << 8));
    const CKxStringA all = KxWideToUtf8(text.c_str(), static_cast<int>(text.size()));
    const std::string s(all.c_str(), static_cast<size_t>(all.GetLength()));
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find("\r\n", pos);
        if (end == std::string::npos) end = s.size();
        const std::string line = s.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty()) continue;
        const char* seps[] = {"ip:", " name:\"", "\" dhcp:", " dns:\"", "\""};
        std::string parts[4];
        size_t at = 0;
        bool ok = true;
        for (int i = 0; i < 5 && ok; ++i) {
            size_t f = line.find(seps[i], at);
            if (f == std::string::npos || (i == 0 && f != 0)) {
                ok = false;
                break;
            }
            if (i > 0) parts[i - 1] = line.substr(at, f - at);
            at = f + strlen(seps[i]);
        }
        if (!ok) {
            KXLOG("CSetDns::ResetDNSConfig a recorded line does not parse");
            continue;
        }
        KXLOG("CSetDns::ResetDNSConfig adapter %s (%s) dhcp:%s dns:%s", parts[1].c_str(), parts[0].c_str(),
              parts[2].c_str(), parts[3].c_str());
    }
}

struct Adapter {
    std::string ip;
    std::string name;
};

// Saves the original (unless our file is there already), writes the
// stores, then puts our file at resolv.conf's path.
int InstallOwnResolvConf(const SetDnsEnv& env, uint32_t nDns1, uint32_t nDns2,
                         const std::vector<Adapter>& adapters) {
    if (env.productDir.empty()) {
        KXLOG("CSetDns::SetSystemDns no product folder: resolv.conf is left as it is");
        return -ENOENT;
    }
    const std::string storePath = env.productDir + kDnsResolvStoreFile;
    const std::string configPath = env.productDir + kDnsConfigFile;

    std::string prevText;
    plat::ResolvStore prev;
    bool bOurs = false;
    int r = plat::ReadSmallFile(storePath, plat::kResolvMaxOriginal + 4096, true, &prevText);
    if (r == 0 && plat::ParseResolvStore(prevText, &prev)) {
        uint32_t crc = 0;
        bOurs = plat::ResolvConfCrc(env.resolvConf, &crc) == 0 && crc == prev.ours;
        if (!bOurs)
            KXLOG(
                "CSetDns::SetSystemDns resolv.conf was replaced since the last store: it is the original "
                "now");
    }

    plat::ResolvOriginal original;
    if (bOurs) {
        original = prev.original;
    } else {
        r = plat::CaptureResolvConf(env.resolvConf, &original);
        if (r != 0) {
            KXLOG("CSetDns::SetSystemDns %s cannot be saved: %s", env.resolvConf.c_str(), ErrText(r));
            return r;
        }
    }

    std::vector<std::string> servers{IpText(nDns1)};
    if (nDns2 != 0 && nDns2 != nDns1) servers.push_back(IpText(nDns2));
    const std::string ownText = plat::BuildOwnResolvConf(servers, plat::OriginalResolvText(original));

    // The adapters' record: the servers the original lists.
    std::vector<std::string> v4, v6;
    plat::ParseResolvConf(plat::OriginalResolvText(original), &v4, &v6);
    std::string dns;
    for (const std::string& s : v4) dns += (dns.empty() ? "" : ",") + s;
    std::u16string lines;
    for (const Adapter& a : adapters) {
        if (!lines.empty()) lines += u"\r\n";
        lines += ConfigLine(a.ip, a.name, original.kind == plat::ResolvOriginal::Kind::kLink, dns);
    }

    plat::ResolvStore store;
    store.ours = plat::ResolvCrc32(ownText.data(), ownText.size());
    store.original = original;
    r = plat::WriteFileReplacing(configPath, Utf16LeBytes(lines), 0600);
    if (r == 0) r = plat::WriteFileReplacing(storePath, plat::FormatResolvStore(store), 0600);
    if (r != 0) {
        KXLOG("CSetDns::SetSystemDns the store cannot be written in %s: %s", env.productDir.c_str(),
              ErrText(r));
        return r;
    }
    r = plat::InstallResolvConf(env.resolvConf, ownText);
    if (r != 0) {
        KXLOG("CSetDns::SetSystemDns %s cannot be written (needs root): %s", env.resolvConf.c_str(),
              ErrText(r));
        // Nothing changed: the store goes back to what it was.
        if (bOurs) {
            plat::WriteFileReplacing(storePath, prevText, 0600);
        } else {
            RemoveStore(storePath);
            RemoveStore(configPath);
        }
        return r;
    }
    KXLOG("CSetDns::SetSystemDns resolv.conf lists %s%s%s", servers[0].c_str(), servers.size() > 1 ? " " : "",
          servers.size() > 1 ? servers[1].c_str() : "");
    return 0;
}

std::string Ipv6StoreKey() {
    return std::string(kx::kIpv6StoreKey, 16);
}

}  // namespace

void GetBestRouteAdapter(uint32_t* pIp, std::string* pIfName) {
    *pIp = 0;
    pIfName->clear();
    std::vector<plat::Route> rows;
    CqelRoute* route = CqelRoute::GetInstance();
    if (!route->get_windows_routing_table(rows)) return;
    const plat::Route* best = CqelRoute::GetBestRoute(rows);
    if (!best) return;
    *pIp = route->GetAdapterFirstIp(best->ifindex);
    std::vector<plat::NetIf> ifs;
    if (plat::ListNetIfs(std::string(), &ifs) != 0) return;
    for (const plat::NetIf& i : ifs)
        if (i.index == best->ifindex) *pIfName = i.name;
}

bool HasPppAdapter(const std::string& netRoot) {
    std::vector<plat::NetIf> ifs;
    if (plat::ListNetIfs(netRoot, &ifs) != 0) return false;
    for (const plat::NetIf& i : ifs)
        if (i.type == kArphrdPpp) return true;
    return false;
}

void CSetDns::SetEnv(const SetDnsEnv* pEnv) {
    std::lock_guard<std::mutex> lock(g_envLock);
    g_pEnv = pEnv;
}

int CSetDns::SetSystemDns(uint32_t nDns1, uint32_t nDns2) {
    if (nDns1 == 0) return 0;
    const SetDnsEnv env = CurrentEnv();
    uint32_t nIp = 0;
    std::string name;
    env.fnBestRoute(&nIp, &name);
    std::vector<Adapter> adapters;
    if (!name.empty()) adapters.push_back({IpText(nIp), name});
    return InstallOwnResolvConf(env, nDns1, nDns2, adapters);
}

void CSetDns::SetDnsToNoUse(const uint32_t pAddrs[4], uint32_t nDns1, uint32_t nDns2) {
    const SetDnsEnv env = CurrentEnv();
    uint32_t nBest = 0;
    std::string bestName;
    env.fnBestRoute(&nBest, &bestName);
    KXLOG("%s CSetDns::SetDnsToNoUse", IpText(nBest).c_str());
    AdapterSources sources;
    sources.netRoot = env.netRoot;
    sources.listAddrs = env.fnListAddrs;
    plat::ResolverPaths resolv = plat::DefaultResolverPaths();
    resolv.conf = env.resolvConf;
    resolv.store = env.productDir.empty() ? std::string() : env.productDir + kDnsResolvStoreFile;
    sources.pResolv = &resolv;
    std::vector<AdapterInfo*> list;
    EnumNetAdapters(list, &sources);
    const bool bPpp = HasPppAdapter(env.netRoot);
    std::vector<Adapter> changed;
    for (const AdapterInfo* a : list) {
        const uint32_t nIp = a->strIp.empty() ? 0 : HostToIp(a->strIp.c_str());
        if (nIp == 0) continue;
        for (int i = 0; i < 4; ++i) {
            if (pAddrs[i] != nIp) continue;
            if (!bPpp) {
                KXLOG("%s No PPPoe CSetDns::SetDnsToNoUse", a->strIp.c_str());
            } else {
                KXLOG("%s Is PPPoe CSetDns::SetDnsToNoUse", a->strIp.c_str());
                // The PPP link's own adapter keeps its servers.
                if (nIp == nBest) continue;
                KXLOG("%s Is PPPoe And Set CSetDns::SetDnsToNoUse", a->strIp.c_str());
            }
            changed.push_back({a->strIp, a->strName});
            break;
        }
    }
    DeleteAdapterInfos(list);
    if (!changed.empty() && nDns1 != 0) InstallOwnResolvConf(env, nDns1, nDns2, changed);
}

std::string CSetDns::BuildIpv6Store(const std::string& ifname, const std::vector<std::string>& addrs) {
    CKxMemBuffer buf;
    buf.WriteLenPrefixedString(kx::kIpv6StoreMarker);
    buf.WriteLenPrefixedString(KxUtf8ToWide(ifname.c_str()).c_str());
    for (size_t i = 0; i < addrs.size() && i < static_cast<size_t>(kIpv6StoreMaxAddrs); ++i)
        buf.WriteLenPrefixedString(KxUtf8ToWide(addrs[i].c_str()).c_str());
    const int n = buf.GetPos();
    const std::string key = Ipv6StoreKey();
    TeaDecryptBuffer(buf.GetData(), n, key.data(), 0);
    return std::string(reinterpret_cast<const char*>(buf.GetData()), static_cast<size_t>(n));
}

bool CSetDns::ParseIpv6Store(const std::string& bytes, std::string* pIfName,
                             std::vector<std::string>* pAddrs) {
    pIfName->clear();
    pAddrs->clear();
    if (bytes.empty() || bytes.size() > kIpv6StoreMaxBytes) return false;
    CKxMemBuffer buf(static_cast<int>(bytes.size()));
    buf.Write(bytes.data(), static_cast<int>(bytes.size()));
    const std::string key = Ipv6StoreKey();
    TeaEncryptBuffer(buf.GetData(), buf.GetSize(), key.data(), 0);
    buf.Rewind();
    if (buf.ReadLenPrefixedStringW() != CKxStringW(kx::kIpv6StoreMarker)) return false;
    const CKxStringA name = KxWideToUtf8(buf.ReadLenPrefixedStringW().c_str());
    *pIfName = name.c_str();
    if (!plat::IsSafeIfName(*pIfName)) return false;
    while (buf.GetRemaining() >= 2 && pAddrs->size() < static_cast<size_t>(kIpv6StoreMaxAddrs)) {
        const CKxStringA a = KxWideToUtf8(buf.ReadLenPrefixedStringW().c_str());
        uint8_t bin[16];
        int prefix = 0;
        if (!plat::ParseIpv6Prefix(a.c_str(), bin, &prefix)) return false;
        pAddrs->push_back(a.c_str());
    }
    return buf.GetRemaining() == 0;
}

int CSetDns::SaveAndDisableIpv6Binding() {
    const SetDnsEnv env = CurrentEnv();
    if (env.productDir.empty()) return 1;
    const std::string storePath = env.productDir + kIpv6ConfigFile;
    // A store of an earlier process holds the user's setting: it returns
    // first, so it is never overwritten by our own.
    plat::PathInfo info;
    if (plat::LinkStatPath(storePath.c_str(), &info) != -ENOENT) RestoreIpv6Binding();
    uint32_t nIp = 0;
    std::string name;
    env.fnBestRoute(&nIp, &name);
    if (name.empty()) return 1;
    int value = 0;
    int r = plat::ReadDisableIpv6(env.procSys, name, &value);
    if (r != 0 || value == 1) {
        if (r != 0)
            KXLOG("CSetDns::SaveAndDisableIpv6Binding %s has no IPv6 setting: %s", name.c_str(), ErrText(r));
        return 1;
    }
    std::vector<std::string> addrs;
    r = env.fnListIpv6(name, &addrs);
    if (r != 0)
        KXLOG("CSetDns::SaveAndDisableIpv6Binding the addresses of %s cannot be read: %s", name.c_str(),
              ErrText(r));
    if (addrs.size() > static_cast<size_t>(kIpv6StoreMaxAddrs)) {
        KXLOG("CSetDns::SaveAndDisableIpv6Binding %s has %zu addresses: the first %d are kept", name.c_str(),
              addrs.size(), kIpv6StoreMaxAddrs);
        addrs.resize(kIpv6StoreMaxAddrs);
    }
    r = plat::WriteFileReplacing(storePath, BuildIpv6Store(name, addrs), 0600);
    if (r != 0) {
        KXLOG("CSetDns::SaveAndDisableIpv6Binding the store cannot be written: %s; IPv6 stays on",
              ErrText(r));
        return 1;
    }
    r = plat::WriteDisableIpv6(env.procSys, name, 1);
    if (r != 0) {
        KXLOG("CSetDns::SaveAndDisableIpv6Binding IPv6 of %s cannot be turned off (needs CAP_NET_ADMIN): %s",
              name.c_str(), ErrText(r));
        RemoveStore(storePath);
        return 1;
    }
    KXLOG("CSetDns::SaveAndDisableIpv6Binding IPv6 of %s is off; %zu addresses saved", name.c_str(),
          addrs.size());
    return 1;
}

void CSetDns::RestoreIpv6Binding() {
    const SetDnsEnv env = CurrentEnv();
    if (env.productDir.empty()) return;
    const std::string storePath = env.productDir + kIpv6ConfigFile;
    std::string bytes;
    int r = plat::ReadSmallFile(storePath, kIpv6StoreMaxBytes, true, &bytes);
    if (r == -ENOENT) return;
    if (r != 0) {
        KXLOG("CSetDns::RestoreIpv6Binding %s cannot be read: %s", storePath.c_str(), ErrText(r));
        if (!KeepsStore(r)) RemoveStore(storePath);
        return;
    }
    std::string name;
    std::vector<std::string> addrs;
    if (!ParseIpv6Store(bytes, &name, &addrs)) {
        KXLOG("CSetDns::RestoreIpv6Binding %s is not a store of ours: dropped", storePath.c_str());
        RemoveStore(storePath);
        return;
    }
    r = plat::WriteDisableIpv6(env.procSys, name, 0);
    if (r != 0) {
        KXLOG("CSetDns::RestoreIpv6Binding IPv6 of %s cannot be turned on: %s", name.c_str(), ErrText(r));
        if (!KeepsStore(r)) RemoveStore(storePath);
        return;
    }
    for (const std::string& a : addrs) {
        int ra = env.fnAddIpv6(name, a);
        if (ra != 0) KXLOG("CSetDns::RestoreIpv6Binding %s on %s: %s", a.c_str(), name.c_str(), ErrText(ra));
    }
    KXLOG("CSetDns::RestoreIpv6Binding IPv6 of %s is on again", name.c_str());
    RemoveStore(storePath);
}

void CSetDns::ResetDNSConfig() {
    RestoreIpv6Binding();
    const SetDnsEnv env = CurrentEnv();
    if (env.productDir.empty()) return;
    const std::string storePath = env.productDir + kDnsResolvStoreFile;
    const std::string configPath = env.productDir + kDnsConfigFile;
    std::string config;
    const int rc = plat::ReadSmallFile(configPath, plat::kResolvMaxOriginal, true, &config);
    if (rc == 0) LogConfigLines(config);

    std::string text;
    int r = plat::ReadSmallFile(storePath, plat::kResolvMaxOriginal + 4096, true, &text);
    if (r == -ENOENT) {
        if (rc != -ENOENT) RemoveStore(configPath);
        return;
    }
    bool bDrop = true;
    bool bRestored = false;
    plat::ResolvStore store;
    if (r != 0) {
        KXLOG("CSetDns::ResetDNSConfig %s cannot be read: %s", storePath.c_str(), ErrText(r));
        bDrop = !KeepsStore(r);
    } else if (!plat::ParseResolvStore(text, &store)) {
        KXLOG("CSetDns::ResetDNSConfig %s is malformed: dropped", storePath.c_str());
    } else {
        uint32_t crc = 0;
        r = plat::ResolvConfCrc(env.resolvConf, &crc);
        if (r != 0 || crc != store.ours) {
            KXLOG("CSetDns::ResetDNSConfig %s was written by another since: it stays",
                  env.resolvConf.c_str());
        } else {
            r = plat::RestoreResolvConf(env.resolvConf, store.original);
            if (r == 0) {
                KXLOG("CSetDns::ResetDNSConfig %s is back", env.resolvConf.c_str());
                bRestored = true;
            } else {
                KXLOG("CSetDns::ResetDNSConfig %s cannot be put back: %s", env.resolvConf.c_str(),
                      ErrText(r));
                bDrop = !KeepsStore(r);
            }
        }
    }
    if (bDrop) {
        RemoveStore(storePath);
        RemoveStore(configPath);
    }
    if (bRestored) env.fnFlush();
}
