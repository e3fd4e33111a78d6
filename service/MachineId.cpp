// Machine id from the DMI UUID or an adapter address.
#include "service/MachineId.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "plat/file.h"
#include "plat/netif.h"

namespace {

// Adapter types as the adapter list reports them.
constexpr int kTypeOther = 1;
constexpr int kTypeEthernet = 6;
constexpr int kTypeWifi = 71;

constexpr size_t kUuidMaxBytes = 256;

std::mutex g_sourceLock;    // guards the two sources
std::string g_strUuidFile;  // empty: the default under the sysfs root
std::string g_strNetRoot;   // empty: plat::NetClassRoot()

// The id is found and replaced under its lock, and handed out as a copy, so
// no thread reads a text while another replaces it.
std::mutex g_idLock;
CKxStringW g_strId;
bool g_bQueried = false;

std::string UuidFile() {
    std::lock_guard<std::mutex> guard(g_sourceLock);
    return g_strUuidFile.empty() ? plat::SysfsRoot() + "/class/dmi/id/product_uuid" : g_strUuidFile;
}

std::string NetRoot() {
    std::lock_guard<std::mutex> guard(g_sourceLock);
    return g_strNetRoot;
}

bool IsHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// The 8-4-4-4-12 form, either case.
bool IsUuidForm(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < 36; i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
    }
    return true;
}

// "XX-XX-XX-XX-XX-XX" in upper case.
bool IsMacForm(const std::string& s) {
    if (s.size() != 17) return false;
    for (size_t i = 0; i < 17; i++) {
        bool dash = i % 3 == 2;
        if (dash ? s[i] != '-' : !(IsHex(s[i]) && !std::islower(static_cast<unsigned char>(s[i]))))
            return false;
    }
    return true;
}

// 0 and the upper-cased UUID, or a positive errno.
int ReadUuid(const std::string& path, std::string* out) {
    int fd = -1;
    int r = plat::OpenFile(path.c_str(), O_RDONLY, 0, &fd);
    if (r != 0) return -r;
    char buf[kUuidMaxBytes];
    size_t got = 0;
    r = plat::ReadAt(fd, buf, sizeof buf, 0, &got);
    close(fd);
    if (r != 0) return -r;
    std::string s(buf, got);
    size_t nl = s.find('\n');
    if (nl == std::string::npos && got == sizeof buf) return EFBIG;  // the line goes on
    if (nl != std::string::npos) s.resize(nl);
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    if (!IsUuidForm(s)) return EINVAL;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    *out = s;
    return 0;
}

int TypeOf(const plat::NetIf& n) {
    if (n.type != plat::kArphrdEther) return kTypeOther;
    return n.wireless ? kTypeWifi : kTypeEthernet;
}

}  // namespace

CKxStringW QueryWmiUuid() {
    std::string uuid;
    int err = ReadUuid(UuidFile(), &uuid);
    if (err != 0) {
        std::printf("Could not read the machine UUID. Error code = 0x%x\n", static_cast<unsigned>(err));
        std::fflush(stdout);
        return CKxStringW();
    }
    return KxUtf8ToWide(uuid.c_str());
}

bool IsRejectedUuid(const CKxStringW& id) {
    return id.IsEmpty() || id == u"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF" ||
           id == u"00000000-0000-0000-0000-000000000000" || id == u"03000200-0400-0500-0006-000700080009";
}

CKxStringW GetAdapterMac(bool bSkipVirtual, bool bRequireType) {
    std::vector<plat::NetIf> list;
    if (plat::ListNetIfs(NetRoot(), &list) != 0) list.clear();
    for (;;) {
        for (const plat::NetIf& n : list) {
            if (!n.hasMac) continue;
            int type = TypeOf(n);
            if (bRequireType && type != kTypeEthernet && type != kTypeWifi) continue;
            if (bSkipVirtual && n.isVirtual) continue;
            CKxStringW text;
            text.Format(u"%02X-%02X-%02X-%02X-%02X-%02X", n.mac[0], n.mac[1], n.mac[2], n.mac[3], n.mac[4],
                        n.mac[5]);
            return text;
        }
        if (bSkipVirtual) {
            bSkipVirtual = false;
        } else if (bRequireType) {
            bRequireType = false;
        } else {
            return CKxStringW();
        }
    }
}

CKxStringW GetMachineId() {
    std::lock_guard<std::mutex> guard(g_idLock);
    if (!g_bQueried) {
        g_bQueried = true;
        g_strId = QueryWmiUuid();
    }
    if (IsRejectedUuid(g_strId)) g_strId = GetAdapterMac(true, true);
    return g_strId;
}

bool SetMachineIdFromParent(const CKxStringW& id) {
    std::string s = KxWideToUtf8(id.c_str()).c_str();
    bool upperUuid = IsUuidForm(s);
    for (char c : s) upperUuid = upperUuid && !std::islower(static_cast<unsigned char>(c));
    if (!(upperUuid && !IsRejectedUuid(id)) && !IsMacForm(s)) return false;
    std::lock_guard<std::mutex> guard(g_idLock);
    g_strId = id;
    g_bQueried = true;
    return true;
}

void SetMachineIdSources(const char* pszUuidFile, const char* pszNetRoot) {
    std::lock_guard<std::mutex> guard(g_sourceLock);
    g_strUuidFile = pszUuidFile ? pszUuidFile : "";
    g_strNetRoot = pszNetRoot ? pszNetRoot : "";
}

void ResetMachineId() {
    std::lock_guard<std::mutex> guard(g_idLock);
    g_strId.Empty();
    g_bQueried = false;
}
