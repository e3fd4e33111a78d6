// The machine's texts (see SysInfo.h).
#include "app/SysInfo.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "kxLib/kxLog.h"
#include "plat/file.h"
#include "plat/paths.h"
#include "plat/platform.h"

namespace {

bool ReadSource(const std::string& path, std::string* out) {
    return plat::ReadWholeFile(path.c_str(), kSysInfoMaxFileBytes, out) == 0;
}

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Calls fn(key, value) for each "key : value" line, both trimmed.
template <typename Fn>
void ForEachField(const std::string& text, Fn fn) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        fn(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
}

// The leading decimal digits of text; false when there are none.
bool LeadingNumber(const std::string& text, unsigned long long* out) {
    const char* b = text.data();
    const char* e = b + text.size();
    auto [p, ec] = std::from_chars(b, e, *out);
    return ec == std::errc() && p != b;
}

int ClampInt(unsigned long long v) {
    return v > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(v);
}

// A kHz value of a cpufreq file, in MHz; 0 when it has none.
int CpufreqMHz(const std::string& path) {
    std::string text;
    unsigned long long khz = 0;
    if (!ReadSource(path, &text) || !LeadingNumber(Trim(text), &khz)) return 0;
    return ClampInt(khz / 1000);
}

std::string FixedTwo(double v) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    return ec == std::errc() ? std::string(buf, p) : std::string("0.00");
}

bool OsFieldOk(const std::string& v) {
    if (v.empty() || v.size() > kSysInfoMaxOsField) return false;
    for (char c : v) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

SysInfoSources SysInfoSources::FromSystem() {
    SysInfoSources s;
    std::string v = plat::GetEnv("VELMIO_PROC");
    if (!v.empty()) s.strProc = v;
    v = plat::GetEnv("VELMIO_SYSFS");
    if (!v.empty()) s.strSysfs = v;
    v = plat::GetEnv("VELMIO_OS_RELEASE");
    if (!v.empty()) s.vtOsRelease = {v};
    s.strMachine = plat::MachineName();
    return s;
}

double SysInfoGigabytes(unsigned long long nBytes) {
    const unsigned long long gib = nBytes >> 30;
    const unsigned long long mib = (nBytes & ((1ull << 30) - 1)) >> 20;
    return static_cast<double>(gib) + static_cast<double>(mib) / 1024.0;
}

bool ParseOsReleaseLine(const std::string& line, std::string* key, std::string* value) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#') return false;
    const size_t eq = t.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    *key = t.substr(0, eq);
    value->clear();
    // Shell-like: double quotes take \" \\ \$ \` as escapes, single quotes
    // take everything as it stands, and outside quotes a backslash escapes
    // any character.
    char quote = 0;
    for (size_t i = eq + 1; i < t.size(); ++i) {
        const char c = t[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                *value += c;
        } else if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else if (c == '\\' && i + 1 < t.size() &&
                       std::string("\"\\$`").find(t[i + 1]) != std::string::npos) {
                *value += t[++i];
            } else {
                *value += c;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '\\' && i + 1 < t.size()) {
            *value += t[++i];
        } else {
            *value += c;
        }
    }
    return true;
}

void GetSysInfo::GetCpuInfo(CKxStringW& strName, int& nCount, int& nMHz) {
    std::string text;
    if (!ReadSource(m_src.strProc + "/cpuinfo", &text)) return;
    std::string name;
    bool bNamed = false;
    unsigned long long nCount64 = 0;
    unsigned long long nCpuMHz = 0;
    bool bCpuMHz = false;
    ForEachField(text, [&](const std::string& key, const std::string& value) {
        if (key == "processor") {
            ++nCount64;
        } else if (key == "model name" && !bNamed) {
            name = value;
            bNamed = true;
        } else if (key == "cpu MHz" && !bCpuMHz) {
            bCpuMHz = LeadingNumber(value, &nCpuMHz);
        }
    });
    const CKxStringW wide(name.c_str());
    strName = wide.GetLength() <= kSysInfoMaxCpuName ? wide : CKxStringW();
    const std::string cpufreq = m_src.strSysfs + "/devices/system/cpu/cpu0/cpufreq/";
    nMHz = CpufreqMHz(cpufreq + "base_frequency");
    if (nMHz == 0) nMHz = CpufreqMHz(cpufreq + "cpuinfo_max_freq");
    if (nMHz == 0) nMHz = ClampInt(nCpuMHz);
    nCount = ClampInt(nCount64);
}

void GetSysInfo::GetMemInfo(CKxStringW& strText) {
    std::string text;
    if (!ReadSource(m_src.strProc + "/meminfo", &text)) return;
    bool bTotal = false, bAvailable = false;
    unsigned long long total = 0, available = 0, freeKb = 0, buffers = 0, cached = 0;
    ForEachField(text, [&](const std::string& key, const std::string& value) {
        unsigned long long v = 0;
        if (!LeadingNumber(value, &v)) return;
        if (key == "MemTotal") {
            total = v;
            bTotal = true;
        } else if (key == "MemAvailable") {
            available = v;
            bAvailable = true;
        } else if (key == "MemFree") {
            freeKb = v;
        } else if (key == "Buffers") {
            buffers = v;
        } else if (key == "Cached") {
            cached = v;
        }
    });
    if (!bTotal) return;
    if (!bAvailable) available = freeKb + buffers + cached;
    // kB to bytes, kept clear of overflow (no machine comes near).
    const unsigned long long kMaxKb = ULLONG_MAX >> 10;
    const std::string out = "total " + FixedTwo(SysInfoGigabytes(std::min(total, kMaxKb) << 10)) + " GB (" +
                            FixedTwo(SysInfoGigabytes(std::min(available, kMaxKb) << 10)) + " GB available)";
    strText = CKxStringW(out.c_str());
}

CKxStringW GetSysInfo::GetInfos() {
    KXLOG("begin get.");
    CKxStringW strName;
    int nCount = 0, nMHz = 0;
    GetCpuInfo(strName, nCount, nMHz);
    KXLOG("begin get 1.");
    CKxStringW strMem;
    GetMemInfo(strMem);
    KXLOG("begin get 2.");
    CKxStringW out;
    out.Format(u"%s %d %d %s %s", strName.c_str(), nCount, nMHz, strMem.c_str(), u"");
    return out;
}

CKxStringW GetSysInfo::GetOperation() {
    KXLOG("begin get 5.");
    std::string id, version;
    for (const std::string& path : m_src.vtOsRelease) {
        std::string text;
        if (!ReadSource(path, &text)) continue;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string key, value;
            if (ParseOsReleaseLine(text.substr(pos, end - pos), &key, &value)) {
                if (key == "ID") id = value;
                if (key == "VERSION_ID") version = value;
            }
            pos = end + 1;
        }
        break;
    }
    std::string name = "linux";
    if (OsFieldOk(id)) name = id + (OsFieldOk(version) ? version : std::string());
    if (m_src.strMachine == "x86_64" || m_src.strMachine == "ia64") name += " x64";
    return CKxStringW(name.c_str());
}
