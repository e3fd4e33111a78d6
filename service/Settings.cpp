// The keys of the settings files and the process-wide user id.
#include "service/Settings.h"

#include <atomic>
#include <limits>
#include <mutex>

#include "kxLib/kxIni.h"
#include "kxLib/kxSystem.h"
#include "proto/proSession.h"

namespace {

constexpr const char16_t* kProductWord = u"velmio";
constexpr const char16_t* kSettingsName = u"config.ini";

CKxStringW ReadProduct(const char16_t* section, const char16_t* key, const char16_t* def) {
    return ReadIniString(section, key, def, ProductSettingsFile());
}

std::atomic<int32_t>& UserIdSlot() {
    // First touched by start-up, so the read happens then and not during the
    // static initialisation of some other file.
    static std::atomic<int32_t> s_id{ParseUserId(ReadProduct(u"F", u"U", u"0").c_str())};
    return s_id;
}

// Serialises SaveSettingU's compare, write and set.
std::mutex g_saveUserLock;

}  // namespace

CKxStringW ProductSettingsFile() {
    CKxStringW dir = GetProgramDataDir(kProductWord);
    if (dir.IsEmpty()) return CKxStringW();
    return dir + kSettingsName;
}

const CKxStringW& DebugSettingsFile() {
    return GetExeIniPath();
}

CKxStringW ReadResourcePath() {
    return ReadProduct(u"F", u"RESURCE", GetExeDirPath(u"velmio.res").c_str());
}

CKxStringW ReadResourceVersion() {
    return ReadProduct(u"F", u"RESURCE_VERSION", u"");
}

bool WriteResourceSettings(const CKxStringW& path, const CKxStringW& version) {
    const CKxStringW file = ProductSettingsFile();
    return WriteIniString(u"F", u"RESURCE", path.c_str(), file) &&
           WriteIniString(u"F", u"RESURCE_VERSION", version.c_str(), file);
}

CKxStringW ReadPendingUpdates() {
    return ReadProduct(u"UPDATE", u"UPDATE", u"");
}

bool WritePendingUpdates(const CKxStringW& list) {
    return WriteIniString(u"UPDATE", u"UPDATE", list.IsEmpty() ? nullptr : list.c_str(),
                          ProductSettingsFile());
}

int ReadDebugFunctions() {
    return GetExeIniInt(u"DEBUG", u"FUNCTIONS", 0);
}

int ParseLeadingDigits(const char16_t* text) {
    return IniLeadingDigits(text);
}

bool IsPackVersionNewer(const CKxStringW& version, const CKxStringW& program) {
    return version.GetLength() >= program.GetLength() && version.Compare(program.c_str()) > 0;
}

int32_t ParseUserId(const char16_t* text) {
    const int64_t v = CKxStringW(text).ToInt64();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return 0;
    return static_cast<int32_t>(v);
}

int32_t GetProcessUserId() {
    return UserIdSlot().load();
}

void ReloadProcessUserId() {
    std::lock_guard<std::mutex> guard(g_saveUserLock);
    UserIdSlot().store(ParseUserId(ReadProduct(u"F", u"U", u"0").c_str()));
}

void SaveSettingU(const void* pData, int nLen) {
    if (!pData || nLen < 4) return;
    const auto* p = static_cast<const unsigned char*>(pData);
    const auto id =
        static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                             static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    std::lock_guard<std::mutex> guard(g_saveUserLock);
    if (id == UserIdSlot().load()) return;
    UserIdSlot().store(id);
    WriteIniString(u"F", u"U", CKxStringW::FromInt(id).c_str(), ProductSettingsFile());
    PRO_SetDefaultUserId(static_cast<uint32_t>(id));
}
