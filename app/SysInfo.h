// Two short texts about the machine, for the page and for the logs posted to
// the DB node ("machine", "os_version"):
//   GetInfos      "<cpu name> <count> <MHz> <memory text> " (it ends with a blank)
//   GetOperation  "<os id><version id>" ("debian12"), else "linux", then " x64"
//                 on an x86_64 or ia64 machine
// Facts that cannot be read give an empty text or 0; nothing here fails.
//
// They come from the kernel's files under settable roots: VELMIO_PROC
// (/proc), VELMIO_SYSFS (/sys) and VELMIO_OS_RELEASE (/etc/os-release, then
// /usr/lib/os-release); each file is read only up to 4 MiB (a longer one
// counts as unreadable). Numbers are printed the same in every locale.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kxLib/kxString.h"

inline constexpr size_t kSysInfoMaxFileBytes = 4u << 20;
// A processor name must fit 49 UTF-16 units; a longer one is left empty.
inline constexpr int kSysInfoMaxCpuName = 49;
// Longest os-release ID and VERSION_ID taken.
inline constexpr size_t kSysInfoMaxOsField = 32;

struct SysInfoSources {
    std::string strProc = "/proc";  // no trailing "/"
    std::string strSysfs = "/sys";
    std::vector<std::string> vtOsRelease{"/etc/os-release", "/usr/lib/os-release"};  // the first readable
    std::string strMachine;  // the kernel's machine name ("x86_64")

    // This machine's, with the roots the environment sets.
    static SysInfoSources FromSystem();
};

class GetSysInfo {
public:
    GetSysInfo() : m_src(SysInfoSources::FromSystem()) {}
    explicit GetSysInfo(SysInfoSources src) : m_src(std::move(src)) {}

    CKxStringW GetInfos();
    CKxStringW GetOperation();
    // The processor's name, the number of processors and the clock in MHz;
    // all left as they are when cpuinfo cannot be read.
    void GetCpuInfo(CKxStringW& strName, int& nCount, int& nMHz);
    // "total %.2f GB (%.2f GB available)"; left as it is without MemTotal.
    void GetMemInfo(CKxStringW& strText);

private:
    SysInfoSources m_src;
};

// Gigabytes as the memory text counts them: whole GiB plus whole MiB / 1024.
double SysInfoGigabytes(unsigned long long nBytes);
// One value of an os-release line (quotes and backslash escapes removed);
// false for a line without "key=".
bool ParseOsReleaseLine(const std::string& line, std::string* key, std::string* value);
