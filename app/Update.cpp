// Update items: reading, checking, installing page packs and replacing the
// executable; the pending list and command 114. See Update.h.
#include "app/Update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/DownCmds.h"
#include "kxLib/kxCodec.h"
#include "kxLib/kxConstants.h"
#include "kxLib/kxFile.h"
#include "kxLib/kxIni.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxTea.h"
#include "kxLib/kxText.h"
#include "kxLib/kxThread.h"
#include "plat/file.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "service/ClientConstants.h"
#include "service/DownShaFile.h"
#include "service/Settings.h"

namespace {

std::mutex g_lock;
std::string g_strTestPem;  // under g_lock
bool g_bTestPem = false;   // under g_lock
std::string g_strTestExe;  // under g_lock
std::atomic<bool> g_bRestart{false};
std::string g_strReplacedExe;  // under g_lock: the file a replacement wrote

constexpr int kProbeWaitMs = 10000;

std::string Narrow(const CKxStringW& w) {
    return std::string(KxWideToUtf8(w.c_str()).c_str());
}

void Log(const std::u16string& text) {
    WriteLogFileW(text.c_str());
}

void Log(const char16_t* prefix, const CKxStringW& name) {
    Log(std::u16string(prefix) + name.c_str());
}

std::string KeyPem() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_bTestPem ? g_strTestPem : std::string(kx::kUpdatePublicKeyPem);
}

// The whole of a regular file that is not a link, at most max bytes; false
// when it is missing, something else or larger.
bool ReadItem(const std::string& path, std::vector<unsigned char>* out) {
    int fd = -1;
    if (plat::OpenFileNoFollow(path.c_str(), O_RDONLY, 0, &fd) != 0) return false;
    int64_t size = 0;
    bool ok = plat::FileSize(fd, &size) == 0 && size > 0 && size <= kx::kUpdateMaxBytes;
    if (ok) {
        out->resize(static_cast<size_t>(size));
        size_t done = 0;
        ok = plat::ReadAt(fd, out->data(), out->size(), 0, &done) == 0 && done == out->size();
    }
    close(fd);
    return ok;
}

// Removes a name: a regular file as the class library does, anything else
// (a link) by its name only.
void RemoveName(const std::string& path) {
    plat::PathInfo info;
    if (plat::LinkStatPath(path.c_str(), &info) != 0) return;
    if (info.isRegular)
        DeleteFileRobust(KxUtf8ToWide(path.c_str()));
    else
        plat::RemoveFile(path.c_str());
}

bool ReadStr(const unsigned char* p, size_t n, size_t* pAt, std::string* out) {
    if (n - *pAt < 2) return false;
    uint64_t len = p[*pAt] | (p[*pAt + 1] << 8);
    *pAt += 2;
    if (len == 0xFFFF) {
        if (n - *pAt < 4) return false;
        len = static_cast<uint64_t>(p[*pAt]) | (static_cast<uint64_t>(p[*pAt + 1]) << 8) |
              (static_cast<uint64_t>(p[*pAt + 2]) << 16) | (static_cast<uint64_t>(p[*pAt + 3]) << 24);
        *pAt += 4;
    }
    if (n - *pAt < len) return false;
    out->assign(reinterpret_cast<const char*>(p + *pAt), static_cast<size_t>(len));
    *pAt += static_cast<size_t>(len);
    return true;
}

// Writes n bytes to path + ".tmp" (new, fsynced) and renames it to path.
bool WriteReplacing(const std::string& path, const unsigned char* p, size_t n, unsigned mode) {
    const std::string tmp = path + ".tmp";
    RemoveName(tmp);
    int fd = -1;
    int r = plat::OpenFileNoFollow(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode, &fd);
    if (r != 0) {
        KXLOG("update: %s cannot be made: %s", tmp.c_str(), strerror(-r));
        return false;
    }
    size_t done = 0;
    r = plat::WriteAt(fd, p, n, 0, &done);
    if (r == 0 && done != n) r = -EIO;
    if (r == 0) r = plat::SyncFile(fd);
    close(fd);
    if (r == 0) r = plat::RenamePath(tmp.c_str(), path.c_str());
    if (r != 0) {
        KXLOG("update: %s cannot be written: %s", path.c_str(), strerror(-r));
        plat::RemoveFile(tmp.c_str());
        return false;
    }
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) plat::SyncDir(path.substr(0, slash + 1).c_str());
    return true;
}

// The ELF identity bytes that must match: magic, class, data order, machine.
bool ElfIdentity(const unsigned char* p, size_t n, std::string* out) {
    static const unsigned char kMagic[4] = {0x7f, 'E', 'L', 'F'};
    if (n < 64 || memcmp(p, kMagic, 4) != 0 || p[4] != 2) return false;
    out->assign(reinterpret_cast<const char*>(p), 6);  // magic, class, data
    out->append(reinterpret_cast<const char*>(p + 18), 2);
    return true;
}

bool IsElfOfThisMachine(const unsigned char* p, size_t n) {
    int fd = -1;
    if (plat::OpenFile("/proc/self/exe", O_RDONLY, 0, &fd) != 0) return false;
    unsigned char buf[64];
    size_t done = 0;
    plat::ReadAt(fd, buf, sizeof buf, 0, &done);
    close(fd);
    std::string mine, theirs;
    return ElfIdentity(buf, done, &mine) && ElfIdentity(p, n, &theirs) && mine == theirs;
}

std::string Folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

int InstallPack(const CKxStringW& name, const UpdateItem& item, const unsigned char* p, size_t n) {
    const int64_t size = ParseUpdateSize(item.size, n - item.nPayloadAt);
    if (size < 0) {
        KXLOG("update %s: size field refused", Narrow(name).c_str());
        return 1;
    }
    if (!IsUpdateVersionText(item.version)) {
        KXLOG("update %s: version text refused", Narrow(name).c_str());
        return 1;
    }
    Log(u"update file res:", name);
    const std::string target = plat::ProductDir() + "velmio" + item.version + ".res";
    // The pack first, whole; only then do the settings name it.
    if (!WriteReplacing(target, p + item.nPayloadAt, static_cast<size_t>(size), 0644)) return 1;
    const CKxStringW file = ProductSettingsFile();
    WriteIniString(u"F", u"RESURCE", KxUtf8ToWide(target.c_str()).c_str(), file);
    WriteIniString(u"F", u"RESURCE_VERSION", KxUtf8ToWide(item.version.c_str()).c_str(), file);
    return 1;
}

int InstallSetup(const CKxStringW& name, const UpdateItem& item, const unsigned char* p, size_t n) {
    if (item.version.compare(kx::kClientVersion) <= 0) return 1;
    const int64_t size = ParseUpdateSize(item.size, n - item.nPayloadAt);
    if (size < 0 || !IsUpdateVersionText(item.version)) {
        KXLOG("update %s: size or version field refused", Narrow(name).c_str());
        return 1;
    }
    Log(u"update file setup :", name);
    const UpdateReplaceError e =
        ReplaceExecutable(UpdateExePath(), p + item.nPayloadAt, static_cast<size_t>(size));
    if (e != kReplaceOk) {
        KXLOG("update %s: the executable was not replaced (%d)", Narrow(name).c_str(), static_cast<int>(e));
        Log(u"update file setup refused:", name);
        return 1;
    }
    RequestUpdateRestart();
    return 1;
}

std::vector<std::string> SplitList(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= s.size()) {
        size_t comma = s.find(',', at);
        if (comma == std::string::npos) comma = s.size();
        std::string item = s.substr(at, comma - at);
        const size_t b = item.find_first_not_of(" \t");
        const size_t e = item.find_last_not_of(" \t");
        item = b == std::string::npos ? std::string() : item.substr(b, e - b + 1);
        if (!item.empty()) out.push_back(item);
        at = comma + 1;
    }
    return out;
}

std::string JoinList(const std::vector<std::string>& items) {
    std::string s;
    for (const std::string& i : items) s += (s.empty() ? "" : ",") + i;
    return s;
}

}  // namespace

CKxStringW GetProductFilePath(const CKxStringW& name) {
    return KxUtf8ToWide(plat::ProductDir().c_str()) + name;
}

CKxStringW GetProductFileTxtPath(const CKxStringW& name) {
    return GetProductFilePath(name) + u".txt";
}

void SetUpdatePublicKeyForTest(const std::string& pem) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_strTestPem = pem;
    g_bTestPem = true;
}

void SetUpdateExePathForTest(const std::string& exe) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_strTestExe = exe;
}

std::string UpdateExePath() {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (!g_strTestExe.empty()) return g_strTestExe;
    }
    std::string exe;
    plat::ExePath(&exe);
    return exe;
}

bool IsUpdateVersionText(const std::string& s) {
    if (s.empty() || s.size() > 31 || s[0] == '.') return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
              c == '_' || c == '-'))
            return false;
    return true;
}

int64_t ParseUpdateSize(const std::string& s, size_t nLeft) {
    if (s.empty() || s.size() > 10) return -1;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return static_cast<uint64_t>(v) <= nLeft ? v : -1;
}

bool ParseUpdateItem(const unsigned char* p, size_t n, UpdateItem* pOut) {
    size_t at = 0;
    UpdateItem item;
    if (!ReadStr(p, n, &at, &item.text) || !ReadStr(p, n, &at, &item.marker) ||
        !ReadStr(p, n, &at, &item.kind) || !ReadStr(p, n, &at, &item.version) ||
        !ReadStr(p, n, &at, &item.size))
        return false;
    item.nPayloadAt = at;
    *pOut = std::move(item);
    return true;
}

void DecipherUpdateItem(unsigned char* p, size_t n) {
    const int len = static_cast<int>(n);
    TeaDecryptBuffer(p, len, kx::kUpdateKeyA, 1);
    TeaDecryptBuffer(p, len, kx::kUpdateKeyB, 0);
    TeaDecryptBuffer(p, len, kx::kUpdateKeyA, 1);
    TeaDecryptBuffer(p, len, kx::kUpdateKeyB, 0);
}

bool CheckUpdateSignature(const unsigned char* p, size_t n, size_t* pSigned) {
    if (n < 3) return false;
    const size_t len = p[n - 2] | (p[n - 1] << 8);
    if (len < 1 || len > static_cast<size_t>(kx::kUpdateSignatureMax) || len + 2 > n) return false;
    const size_t nSigned = n - 2 - len;
    const std::string pem = KeyPem();
    if (pem.empty()) return false;
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    bool ok = mbedtls_pk_parse_public_key(&pk, reinterpret_cast<const unsigned char*>(pem.c_str()),
                                          pem.size() + 1) == 0;
    if (ok) {
        // Only the kinds and sizes the update key may be.
        if (mbedtls_pk_get_type(&pk) == MBEDTLS_PK_ECKEY) {
            const mbedtls_ecp_group_id id = mbedtls_pk_ec(pk)->grp.id;
            ok = id == MBEDTLS_ECP_DP_SECP256R1 || id == MBEDTLS_ECP_DP_SECP384R1;
        } else if (mbedtls_pk_get_type(&pk) == MBEDTLS_PK_RSA) {
            ok = mbedtls_pk_get_bitlen(&pk) >= 2048;
        } else {
            ok = false;
        }
    }
    if (ok) {
        unsigned char hash[32];
        ok = mbedtls_sha256_ret(p, nSigned, hash, 0) == 0 &&
             mbedtls_pk_verify(&pk, MBEDTLS_MD_SHA256, hash, sizeof hash, p + nSigned, len) == 0;
    }
    mbedtls_pk_free(&pk);
    if (ok) *pSigned = nSigned;
    return ok;
}

int ApplyUpdateFile(const CKxStringW& name) {
    const std::string text = Narrow(name);
    if (!IsShaHashText(text)) {
        KXLOG("update: an item name of %zu bytes is not a SHA-256 text; refused", text.size());
        return 0;
    }
    std::string key = text;
    for (char& c : key)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    const std::string path = plat::ProductDir() + key;
    std::vector<unsigned char> buf;
    const bool bRead = ReadItem(path, &buf);
    RemoveName(path);
    RemoveName(path + ".txt");
    if (!bRead || buf.empty()) return 0;
    // It sat in the folder since its download: its bytes must still be what
    // its name says.
    const std::string digest = KxWideToUtf8(Sha256Hex(buf.data(), buf.size()).c_str()).c_str();
    if (digest != key) {
        Log(u"update file sha error:", name);
        return 0;
    }
    DecipherUpdateItem(buf.data(), buf.size());
    UpdateItem item;
    if (!ParseUpdateItem(buf.data(), buf.size(), &item) || item.marker != kx::kUpdateMarker) {
        Log(u"update file error flag:", name);
        return 0;
    }
    if (item.kind == "html") return InstallPack(name, item, buf.data(), buf.size());
    if (item.kind != "setup") return 1;
    size_t nSigned = 0;
    if (!CheckUpdateSignature(buf.data(), buf.size(), &nSigned) ||
        !ParseUpdateItem(buf.data(), nSigned, &item)) {
        Log(u"update file sign error:", name);
        return 0;
    }
    return InstallSetup(name, item, buf.data(), nSigned);
}

UpdateReplaceError ReplaceExecutable(const std::string& exe, const unsigned char* pPayload, size_t n) {
    if (!IsElfOfThisMachine(pPayload, n)) return kReplaceNotElf;
    struct stat st {};
    const std::string dir = Folder(exe);
    if (lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        access(dir.c_str(), W_OK) != 0) {
        KXLOG("update: %s is not ours to replace (a system install belongs to its package manager)",
              exe.c_str());
        return kReplaceNotOurs;
    }
    const std::string fresh = exe + ".new";
    const std::string old = exe + ".old";
    RemoveName(fresh);
    int fd = -1;
    int r = plat::OpenFileNoFollow(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 0777, &fd);
    if (r != 0) return kReplaceWriteFailed;
    size_t done = 0;
    r = plat::WriteAt(fd, pPayload, n, 0, &done);
    if (r == 0 && done != n) r = -EIO;
    if (r == 0 && fchmod(fd, st.st_mode & 0777) != 0) r = -errno;
    if (r == 0) r = plat::SyncFile(fd);
    close(fd);
    if (r != 0) {
        KXLOG("update: %s cannot be written: %s", fresh.c_str(), strerror(-r));
        plat::RemoveFile(fresh.c_str());
        return kReplaceWriteFailed;
    }
    // The new image must load and run: its crash tool with a file that is
    // not there ends at once with 0.
    CProcessHandle probe;
    bool ok = probe.Start(KxUtf8ToWide(fresh.c_str()),
                          {u"/crash", KxUtf8ToWide((dir + ".velmio-update-probe-none").c_str())},
                          CKxStringW(), false) == 1;
    if (ok && probe.Wait(kProbeWaitMs) != KX_WAIT_OBJECT_0) {
        probe.Terminate(0);
        ok = false;
    }
    if (ok) ok = probe.GetExitCode() == 0;
    if (!ok) {
        KXLOG("update: %s did not pass its start probe", fresh.c_str());
        plat::RemoveFile(fresh.c_str());
        return kReplaceProbeFailed;
    }
    RemoveName(old);
    r = plat::LinkPath(exe.c_str(), old.c_str());
    if (r == 0) r = plat::RenamePath(fresh.c_str(), exe.c_str());
    if (r != 0) {
        KXLOG("update: %s cannot take the new image: %s", exe.c_str(), strerror(-r));
        plat::RemoveFile(fresh.c_str());
        return kReplaceSwapFailed;
    }
    plat::SyncDir(dir.c_str());
    {
        // Kept: once renamed over, this process's own link to its image
        // names a deleted file.
        std::lock_guard<std::mutex> lock(g_lock);
        g_strReplacedExe = exe;
    }
    return kReplaceOk;
}

void RequestUpdateRestart() {
    g_bRestart.store(true);
}

bool UpdateRestartRequested() {
    return g_bRestart.load();
}

void ExecUpdatedSelf() {
    std::string exe;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        exe = g_strReplacedExe;
    }
    if (exe.empty()) return;
    int r = plat::ExecSelf(exe);
    KXLOG("update: %s cannot be started: %s; the old one goes back", exe.c_str(), strerror(-r));
    if (plat::RenamePath((exe + ".old").c_str(), exe.c_str()) != 0) return;
    r = plat::ExecSelf(exe);
    KXLOG("update: the old %s cannot be started either: %s", exe.c_str(), strerror(-r));
}

void ApplyPendingUpdates() {
    const std::string product = plat::ProductDir();
    plat::PathInfo info;
    // No product folder, nothing pending; it is not made here.
    if (product.empty() || plat::StatPath(product.c_str(), &info) != 0 || !info.isDir) return;
    const CKxStringW file = ProductSettingsFile();
    int fd = -1;
    if (plat::OpenFileNoFollow((product + "update.lock").c_str(), O_RDWR | O_CREAT, 0600, &fd) != 0) return;
    plat::LockFile(fd, true, true);
    std::vector<std::string> items = SplitList(Narrow(ReadIniString(u"UPDATE", u"UPDATE", u"", file)));
    while (!items.empty()) {
        const std::string item = items.back();
        items.pop_back();
        WriteIniString(u"UPDATE", u"UPDATE", KxUtf8ToWide(JoinList(items).c_str()).c_str(), file);
        ApplyUpdateFile(KxUtf8ToWide(item.c_str()));
    }
    close(fd);
}

void OnCmdUpdataShaFile(const std::string& data, const std::function<void()>& fnQuit) {
    std::string a, b;
    if (!SplitShaCommand(data, &a, &b)) return;
    if (!IsShaHashText(a)) {
        KXLOG("update: an item name of %zu bytes is not a SHA-256 text; refused", a.size());
        return;
    }
    if (b == "now") {
        ApplyUpdateFile(KxUtf8ToWide(a.c_str()));
        if (UpdateRestartRequested() && fnQuit) fnQuit();
        return;
    }
    const CKxStringW file = ProductSettingsFile();
    std::vector<std::string> items = SplitList(Narrow(ReadIniString(u"UPDATE", u"UPDATE", u"", file)));
    for (const std::string& i : items)
        if (i == a) return;
    items.push_back(a);
    const std::string list = JoinList(items);
    // A longer list would come back cut, its last item garbled.
    if (list.size() > static_cast<size_t>(KX_INI_VALUE_MAX)) {
        KXLOG("update: the pending list is full; %s not added", a.c_str());
        return;
    }
    WriteIniString(u"UPDATE", u"UPDATE", KxUtf8ToWide(list.c_str()).c_str(), file);
}
