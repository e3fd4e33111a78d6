// INI files.
#include "kxLib/kxIni.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kxLib/kxLog.h"
#include "kxLib/kxSystem.h"
#include "plat/fd.h"
#include "plat/file.h"

namespace {

std::string ToUtf8(const char16_t* s) {
    CKxStringA a = KxWideToUtf8(s ? s : u"");
    return std::string(a.c_str(), static_cast<size_t>(a.GetLength()));
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool SameName(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// One line of the file, classified.
struct Line {
    std::string text;  // as stored, without its line end
    bool isSection = false;
    bool isKey = false;
    std::string name;   // section or key name, trimmed
    std::string value;  // key value, trimmed
};

std::vector<Line> Parse(const std::string& data) {
    std::vector<Line> lines;
    size_t pos = 0;
    if (data.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
    while (pos < data.size()) {
        size_t end = data.find('\n', pos);
        if (end == std::string::npos) end = data.size();
        Line line;
        line.text = data.substr(pos, end - pos);
        if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
        pos = end + 1;
        std::string t = Trim(line.text);
        if (t.empty() || t[0] == ';') {
        } else if (t[0] == '[') {
            size_t close = t.find(']');
            line.isSection = true;
            line.name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
        } else {
            size_t eq = t.find('=');
            if (eq != std::string::npos) {
                line.isKey = true;
                line.name = Trim(t.substr(0, eq));
                line.value = Trim(t.substr(eq + 1));
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// Index of the first section line named so, or -1.
int FindSection(const std::vector<Line>& lines, const std::string& section) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].isSection && SameName(lines[i].name, section)) return static_cast<int>(i);
    return -1;
}

// One past the last line of the section that starts at index s.
size_t SectionEnd(const std::vector<Line>& lines, int s) {
    size_t i = static_cast<size_t>(s) + 1;
    while (i < lines.size() && !lines[i].isSection) ++i;
    return i;
}

bool ReadAll(const std::string& path, std::string* data) {
    int fd;
    if (plat::OpenFile(path.c_str(), O_RDONLY, 0, &fd) != 0) return false;
    int64_t size = 0;
    bool ok = plat::FileSize(fd, &size) == 0;
    if (ok) {
        data->resize(static_cast<size_t>(size));
        size_t got = 0;
        ok = plat::ReadAt(fd, data->data(), data->size(), 0, &got) == 0;
        data->resize(got);
    }
    plat::CloseFd(fd);
    return ok;
}

CKxStringW Cut(CKxStringW s) {
    if (s.GetLength() > KX_INI_VALUE_MAX) s = s.Left(KX_INI_VALUE_MAX);
    return s;
}

// The whole file written to path + ".tmp", synced and renamed over path.
int ReplaceFile(const std::string& path, const std::string& data) {
    std::string tmp = path + ".tmp";
    plat::PathInfo old;
    unsigned mode = plat::StatPath(path.c_str(), &old) == 0 ? old.mode : 0644;
    int fd;
    int rc = plat::OpenFile(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode, &fd);
    if (rc != 0) return rc;
    size_t put = 0;
    rc = plat::WriteAt(fd, data.data(), data.size(), 0, &put);
    if (rc == 0) rc = plat::SyncFile(fd);
    plat::CloseFd(fd);
    if (rc == 0) rc = plat::RenamePath(tmp.c_str(), path.c_str());
    if (rc != 0) plat::RemoveFile(tmp.c_str());
    return rc;
}

}  // namespace

CKxStringW ReadIniString(const char16_t* pszSection, const char16_t* pszKey, const char16_t* pszDefault,
                         const CKxStringW& file) {
    CKxStringW def = Cut(CKxStringW(pszDefault));
    std::string data;
    if (!pszSection || !pszKey || !ReadAll(ToUtf8(file.c_str()), &data)) return def;
    std::vector<Line> lines = Parse(data);
    std::string section = Trim(ToUtf8(pszSection)), key = Trim(ToUtf8(pszKey));
    int s = FindSection(lines, section);
    if (s < 0) return def;
    for (size_t i = static_cast<size_t>(s) + 1, end = SectionEnd(lines, s); i < end; ++i) {
        if (!lines[i].isKey || !SameName(lines[i].name, key)) continue;
        std::string v = lines[i].value;
        if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
        return Cut(KxUtf8ToWide(v.c_str(), static_cast<int>(v.size())));
    }
    return def;
}

bool WriteIniString(const char16_t* pszSection, const char16_t* pszKey, const char16_t* pszValue,
                    const CKxStringW& file) {
    if (!pszSection) return false;
    std::string section = Trim(ToUtf8(pszSection));
    std::string key = pszKey ? Trim(ToUtf8(pszKey)) : std::string();
    std::string value = pszValue ? ToUtf8(pszValue) : std::string();
    if (section.empty() || section.find_first_of("\r\n]") != std::string::npos ||
        (pszKey && (key.empty() || key.find_first_of("\r\n=") != std::string::npos || key[0] == '[' ||
                    key[0] == ';')) ||
        value.find_first_of("\r\n") != std::string::npos) {
        KXLOG("ini write refused: [%s] %s", section.c_str(), key.c_str());
        return false;
    }

    std::string path = ToUtf8(file.c_str());
    int lockFd;
    int rc = plat::OpenFile((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600, &lockFd);
    if (rc != 0) {
        KXLOG("ini lock %s failed: %s", path.c_str(), strerror(-rc));
        return false;
    }
    rc = plat::LockFile(lockFd, true, true);
    if (rc == 0) {
        std::string data;
        ReadAll(path, &data);
        std::vector<Line> lines = Parse(data);
        int s = FindSection(lines, section);
        std::vector<Line> out;
        if (!pszKey) {  // remove the section
            out = lines;
            if (s >= 0) out.erase(out.begin() + s, out.begin() + static_cast<long>(SectionEnd(lines, s)));
        } else if (s < 0) {
            out = lines;
            if (pszValue) {
                Line head, entry;
                head.text = "[" + section + "]";
                entry.text = key + "=" + value;
                out.push_back(head);
                out.push_back(entry);
            }
        } else {
            size_t end = SectionEnd(lines, s);
            size_t found = end, lastKey = static_cast<size_t>(s);
            for (size_t i = static_cast<size_t>(s) + 1; i < end; ++i) {
                if (!lines[i].isKey) continue;
                lastKey = i;
                if (found == end && SameName(lines[i].name, key)) found = i;
            }
            out = lines;
            Line entry;
            entry.text = key + "=" + value;
            if (found != end) {
                if (pszValue)
                    out[found] = entry;
                else
                    out.erase(out.begin() + static_cast<long>(found));
            } else if (pszValue) {
                out.insert(out.begin() + static_cast<long>(lastKey) + 1, entry);
            }
        }
        std::string text;
        for (const Line& l : out) text += l.text + "\n";
        rc = ReplaceFile(path, text);
        if (rc != 0) KXLOG("ini write %s failed: %s", path.c_str(), strerror(-rc));
    }
    plat::CloseFd(lockFd);  // leaves the lock
    return rc == 0;
}

int IniLeadingDigits(const char16_t* text) {
    int64_t n = 0;
    for (const char16_t* p = text ? text : u""; *p >= u'0' && *p <= u'9'; ++p) {
        n = n * 10 + (*p - u'0');
        if (n > INT32_MAX) return 0;
    }
    return static_cast<int>(n);
}

const CKxStringW& GetExeIniPath() {
    static const CKxStringW s_path = GetExeDirPath(u"config.ini");
    return s_path;
}

int ReadIniInt(const char16_t* pszSection, const char16_t* pszKey, int nDefault, const CKxStringW& file) {
    // No stored value can be a line break, so this default tells a missing
    // key from an empty one.
    static const char16_t kMissing[] = u"\n";
    const CKxStringW value = ReadIniString(pszSection, pszKey, kMissing, file);
    return value == kMissing ? nDefault : IniLeadingDigits(value.c_str());
}

int GetExeIniInt(const char16_t* pszSection, const char16_t* pszKey, int nDefault) {
    return ReadIniInt(pszSection, pszKey, nDefault, GetExeIniPath());
}
