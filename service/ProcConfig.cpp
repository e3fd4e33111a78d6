// The stored user configuration, the default language and area, and the
// removal of the product folder.
#include "service/ProcConfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "kxLib/kxAddr.h"
#include "kxLib/kxFile.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxSystem.h"
#include "kxLib/kxTea.h"
#include "kxLib/kxText.h"
#include "kxLib/kxUdp.h"
#include "plat/file.h"
#include "plat/paths.h"
#include "plat/socket.h"
#include "service/ClientConstants.h"

namespace {

constexpr const char* kKindAllNodes = "all_nodes";
constexpr const char* kKindAllNodesBase = "all_nodes_base";
constexpr const char* kKindLangs = "langs";
constexpr const char* kKindArea = "area";

std::string Utf8(const CKxStringW& s) {
    return std::string(KxWideToUtf8(s.c_str()).c_str());
}

// Path without its trailing "/" (the root stays "/").
std::string StripSlashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Bytes of a hex text of an even number of digits; empty for anything else.
std::string HexToBytes(const char* hex) {
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    const size_t n = strlen(hex);
    if (n % 2) return std::string();
    for (size_t i = 0; i < n; i += 2) {
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::string();
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

// Names a temporary file uniquely within the machine: the pid and a count.
std::atomic<unsigned> g_tmpCount{0};

}  // namespace

// ---- CProcConfig ---------------------------------------------------------------

CProcConfig* CProcConfig::GetInstance() {
    static CProcConfig* s_pInstance = new CProcConfig();
    return s_pInstance;
}

CProcConfig::CProcConfig()
    : CProcConfig(GetProgramDataDir(u"velmio"), CKxStringW(), GetExeDirPath(u"data/")) {}

CProcConfig::CProcConfig(const CKxStringW& productDir, const CKxStringW& configDir, const CKxStringW& dataDir)
    : m_strProductDir(productDir), m_strConfigDir(configDir), m_strDataDir(dataDir) {
    // Without a product folder there is no configuration folder either: an
    // empty path would put the files in the current folder.
    if (m_strConfigDir.IsEmpty() && !m_strProductDir.IsEmpty()) m_strConfigDir = m_strProductDir + u"config/";
    if (!m_strConfigDir.IsEmpty()) CreateDir(m_strConfigDir);
}

void CProcConfig::SetSendToMain(ProcConfigSendFn fn) {
    CAutoLock lock(&m_lock);
    m_fnSendToMain = std::move(fn);
}

CKxStringA CProcConfig::GetConfigFileName(const char* pszKind) {
    std::string bytes = pszKind ? pszKind : "";
    if (bytes.empty()) return CKxStringA();
    while (bytes.size() % 8) bytes += kx::kStoredNamePad;
    TeaDecryptBuffer(bytes.data(), static_cast<int>(bytes.size()), kx::kStoredNameKey, 0);
    return BytesToHex(bytes.data(), static_cast<int>(bytes.size()));
}

std::string CProcConfig::BuildStoredFile(const char* pszValue, const int fillers[4]) {
    // Each filler is 0..32767, so that every one gives exactly 4 digits.
    auto filler = [&](int i) { return static_cast<unsigned>(fillers[i]) & 0x7FFFu; };
    char head[20], tail[20];
    snprintf(head, sizeof head, "%04X%04X", filler(0), filler(1));
    snprintf(tail, sizeof tail, "%04X%04X", filler(2), filler(3));
    std::string text = head;
    text += pszValue ? pszValue : "";
    text += tail;
    TeaEncryptBuffer(text.data(), static_cast<int>(text.size()), kx::kStoredFileKey, 0);
    return text;
}

CKxStringA CProcConfig::ParseStoredFile(const void* pData, int nLen) {
    if (!pData || nLen <= 16) return CKxStringA();
    std::string plain(static_cast<const char*>(pData), static_cast<size_t>(nLen));
    TeaDecryptBuffer(plain.data(), nLen, kx::kStoredFileKey, 0);
    return CKxStringA(plain.data() + 8, nLen - 16);
}

bool CProcConfig::ReadStored(const CKxStringA& kind, std::string* bytes) const {
    // Folders to look in, in order.
    const CKxStringW* folders[2] = {nullptr, nullptr};
    CKxStringA name;
    if (kind == kKindAllNodesBase) {
        name = GetConfigFileName(kKindAllNodes);
        folders[0] = &m_strDataDir;
    } else {
        name = GetConfigFileName(kind.c_str());
        folders[0] = &m_strConfigDir;
        if (kind != kKindLangs) folders[1] = &m_strDataDir;
    }
    if (name.IsEmpty()) return false;
    for (const CKxStringW* folder : folders) {
        if (!folder || folder->IsEmpty()) continue;
        CKxMemBuffer buffer;
        if (!ReadFileToBuffer(*folder + CKxStringW(name.c_str()), buffer, kx::kStoredFileMax)) continue;
        bytes->assign(reinterpret_cast<const char*>(buffer.GetData()), static_cast<size_t>(buffer.GetSize()));
        return true;
    }
    return false;
}

bool CProcConfig::WriteStored(const CKxStringA& name, const std::string& bytes) const {
    // Written beside the file, synced and renamed over it: another process
    // reading meanwhile gets the old value or the new one, never a cut file
    // that would decipher to garbage and stay in its cache.
    const std::string path = Utf8(m_strConfigDir) + name.c_str();
    char suffix[48];
    snprintf(suffix, sizeof suffix, ".%d.%u.tmp", static_cast<int>(getpid()), g_tmpCount.fetch_add(1));
    const std::string tmp = path + suffix;
    int fd = -1;
    if (plat::OpenFile(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644, &fd) != 0) return false;
    size_t done = 0;
    bool ok = plat::WriteAt(fd, bytes.data(), bytes.size(), 0, &done) == 0 && plat::SyncFile(fd) == 0;
    close(fd);
    if (ok) ok = plat::RenamePath(tmp.c_str(), path.c_str()) == 0;
    if (!ok) plat::RemoveFile(tmp.c_str());
    return ok;
}

CKxStringA CProcConfig::ReadUserConfig(const char* pszKind, const char* pszDefault) {
    const CKxStringA kind(pszKind ? pszKind : "");
    {
        CAutoLock lock(&m_lock);
        auto it = m_mapCache.find(kind);
        if (it != m_mapCache.end()) return it->second;
    }
    std::string bytes;
    if (ReadStored(kind, &bytes) && !bytes.empty()) {
        CKxStringA value = ParseStoredFile(bytes.data(), static_cast<int>(bytes.size()));
        CAutoLock lock(&m_lock);
        // A save made while the file was read wins: it is the newer value.
        return m_mapCache.emplace(kind, value).first->second;
    }
    if (kind == kKindLangs) return GetDefaultLanguage();
    if (kind == kKindArea) return GetDefaultArea(pszDefault);
    return CKxStringA(pszDefault ? pszDefault : "");
}

void CProcConfig::SaveUserConfig(const char* pszKind, const char* pszValue) {
    const CKxStringA kind(pszKind ? pszKind : "");
    const CKxStringA value(pszValue ? pszValue : "");
    CAutoLock save(&m_lockSave);
    ProcConfigSendFn send;
    {
        CAutoLock lock(&m_lock);
        m_mapCache[kind] = value;
        send = m_fnSendToMain;
    }
    const CKxStringA name = GetConfigFileName(kind.c_str());
    if (kind == kKindLangs) {
        const CKxStringA lang = value.IsEmpty() ? GetDefaultLanguage() : value;
        if (send) send(PROC_CONFIG_CMD_LANG, lang.c_str(), lang.GetLength() + 1);
    }
    if (name.IsEmpty() || m_strConfigDir.IsEmpty()) return;
    if (value.IsEmpty()) {
        DeleteFileRobust(m_strConfigDir + CKxStringW(name.c_str()));
        return;
    }
    // rand() reaches 2^31 - 1 here; the format wants 0..32767 each.
    const int fillers[4] = {rand() & 0x7FFF, rand() & 0x7FFF, rand() & 0x7FFF, rand() & 0x7FFF};
    if (!WriteStored(name, BuildStoredFile(value.c_str(), fillers)))
        KXLOG("stored config %s not written", kind.c_str());
}

void CProcConfig::SetCachedUserConfig(const char* pszKind, const char* pszValue) {
    CAutoLock lock(&m_lock);
    m_mapCache[CKxStringA(pszKind ? pszKind : "")] = CKxStringA(pszValue ? pszValue : "");
}

void CProcConfig::DeleteConfigs() {
    if (m_strProductDir.GetLength() <= 8) return;
    std::string product = StripSlashes(Utf8(m_strProductDir));
    std::string resolved;
    if (plat::ResolvePath(product.c_str(), &resolved) == 0) product = StripSlashes(resolved);
    std::string home;
    if (plat::HomeDir(&home) == 0) {
        std::string r;
        home = StripSlashes(plat::ResolvePath(home.c_str(), &r) == 0 ? r : home);
    }
    if (!CanDeleteProductDir(product, home)) {
        KXLOG("delete configs: %s holds the home folder; left in place", product.c_str());
        return;
    }
    DeleteFolderTree(m_strProductDir);
}

// ---- default language ------------------------------------------------------------

CKxStringA CProcConfig::DefaultLanguageForLocale(const char* pszLocale) {
    // Language and territory, then an optional ".codeset" and "@modifier".
    const char* p = pszLocale ? pszLocale : "";
    if (strncmp(p, "zh_CN", 5) == 0 || strncmp(p, "zh_TW", 5) == 0) {
        if (p[5] == 0 || p[5] == '.' || p[5] == '@') return "cn";
    }
    return "en";
}

CKxStringA CProcConfig::GetDefaultLanguage() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::string v = plat::GetEnv(var);
        if (!v.empty()) return DefaultLanguageForLocale(v.c_str());
    }
    return DefaultLanguageForLocale("");
}

// ---- default area -------------------------------------------------------------------

namespace {

std::mutex g_areaLock;
std::optional<std::vector<sockaddr_in>> g_areaResolvers;  // set by SetAreaResolvers

bool SameAddr(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

void SetAreaResolvers(const std::vector<sockaddr_in>& list) {
    std::lock_guard<std::mutex> guard(g_areaLock);
    g_areaResolvers = list;
}

void ClearAreaResolvers() {
    std::lock_guard<std::mutex> guard(g_areaLock);
    g_areaResolvers.reset();
}

bool ParseAreaResolvers(const char* pszText, std::vector<sockaddr_in>* out) {
    out->clear();
    std::vector<CKxStringA> items;
    SplitString(items, pszText ? pszText : "", ",", true);
    if (items.empty() || items.size() > static_cast<size_t>(kx::kAreaResolversMax)) return false;
    std::vector<sockaddr_in> list;
    for (const CKxStringA& item : items) {
        const int colon = item.ReverseFind(':');
        if (colon <= 0) return false;
        const CKxStringA host = item.Left(colon);
        const CKxStringA port = item.Mid(colon + 1);
        uint32_t addr = 0;
        if (plat::ParseIPv4(host.c_str(), &addr) != 0) return false;
        if (port.IsEmpty() || port.GetLength() > 5) return false;
        for (int i = 0; i < port.GetLength(); ++i)
            if (port[i] < '0' || port[i] > '9') return false;
        const int64_t n = port.ToInt64();
        if (n < 1 || n > 65535) return false;
        sockaddr_in a;
        SetSockAddr(&a, addr, static_cast<uint16_t>(n));
        list.push_back(a);
    }
    *out = std::move(list);
    return true;
}

std::vector<sockaddr_in> GetAreaResolvers() {
    {
        std::lock_guard<std::mutex> guard(g_areaLock);
        if (g_areaResolvers) return *g_areaResolvers;
    }
    std::vector<sockaddr_in> list;
    const std::string env = plat::GetEnv(kx::kAreaResolversEnv);
    if (!env.empty()) {
        if (!ParseAreaResolvers(env.c_str(), &list))
            KXLOG("%s does not parse: no area probe", kx::kAreaResolversEnv);
        return list;
    }
    ParseAreaResolvers(kx::kAreaResolvers, &list);
    return list;
}

int AreaFromSender(const std::vector<sockaddr_in>& resolvers, const sockaddr_in& from) {
    for (size_t i = 0; i < resolvers.size(); ++i) {
        if (SameAddr(resolvers[i], from)) return i == 0 ? 0 : 1;
    }
    return -1;
}

CKxStringA ProbeArea(const std::vector<sockaddr_in>& resolvers, int nWaitMs, const char* pszDefault) {
    const CKxStringA fallback(pszDefault ? pszDefault : "");
    if (resolvers.empty()) return fallback;
    CUdpSocket sock;
    if (!sock.CreateAny(0)) return fallback;
    const std::string query = HexToBytes(kx::kAreaQueryHex);
    for (const sockaddr_in& to : resolvers)
        sock.SendTo(to, query.data(), static_cast<int>(query.size()), true);
    // One deadline for the whole wait; a datagram from anyone but the
    // resolvers asked says nothing about the area and is passed over.
    const int64_t deadline = NowMs() + nWaitMs;
    char buf[kx::kAreaRecvSize];
    for (;;) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) break;
        sockaddr_in from{};
        const int n = sock.RecvFrom(buf, sizeof buf, &from, static_cast<int>(left));
        if (n <= 0) break;  // time-out or a socket error
        const int area = AreaFromSender(resolvers, from);
        const CKxStringA sender = SockAddrToString(from);
        if (area < 0) {
            KXLOG("default area: datagram from %s skipped", sender.c_str());
            continue;
        }
        KXLOG("default area from ip:%s", sender.c_str());
        KXLOG("default area from ip:%s return %s", sender.c_str(), area == 0 ? "un" : "cn");
        return area == 0 ? "un" : "cn";
    }
    return fallback;
}

CKxStringA CProcConfig::GetDefaultArea(const char* pszDefault) {
    return ProbeArea(GetAreaResolvers(), kx::kAreaWaitMs, pszDefault);
}

// ---- removal -----------------------------------------------------------------------

bool CanDeleteProductDir(const std::string& product, const std::string& home) {
    // The product folder may be set by hand (VELMIO_HOME): never remove the
    // home folder or a folder that holds it.
    if (product.empty() || product == "/") return false;
    if (home.empty()) return true;
    return home != product && home.compare(0, product.size() + 1, product + "/") != 0;
}

int DeleteFolderTree(const CKxStringW& path) {
    const std::string root = StripSlashes(Utf8(path));
    if (root.empty()) return 1;
    plat::PathInfo info;
    if (plat::LinkStatPath(root.c_str(), &info) != 0) return 1;
    if (info.isLink) return plat::RemoveFile(root.c_str()) == 0 ? 1 : 0;
    if (!info.isDir) return 1;

    // Each folder is listed once: its files go at once, its sub-folders are
    // pushed and taken first, then it is removed. One that cannot be removed
    // is left, and so are the folders above it; nothing is visited again.
    struct Folder {
        std::string path;
        bool listed;
    };
    std::vector<Folder> stack{{root, false}};
    int result = 1;
    while (!stack.empty()) {
        if (stack.back().listed) {
            if (plat::RemoveDir(stack.back().path.c_str()) != 0) result = 0;
            stack.pop_back();
            continue;
        }
        stack.back().listed = true;
        const std::string dir = stack.back().path;
        std::vector<std::string> names;
        plat::ListDir(dir.c_str(), &names);  // an unreadable folder fails its removal below
        for (const std::string& name : names) {
            const std::string full = dir + "/" + name;
            plat::PathInfo e;
            const int r = plat::LinkStatPath(full.c_str(), &e);
            if (r == -ENOENT) continue;  // gone meanwhile
            if (r != 0) {
                result = 0;
                continue;
            }
            if (e.isDir) {
                stack.push_back({full, false});
            } else if (plat::RemoveFile(full.c_str()) != 0) {
                result = 0;
            }
        }
    }
    return result;
}
