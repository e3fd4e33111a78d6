// The resolv.conf store.
#include "plat/resolver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "plat/file.h"

namespace plat {

namespace {

constexpr const char* kStoreHead = "velmio-resolv 1";
constexpr const char* kTempSuffix = ".velmio-tmp";

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes every byte of text to fd from offset 0 and cuts the file there.
int WriteWhole(int fd, const std::string& text) {
    size_t done = 0;
    int r = WriteAt(fd, text.data(), text.size(), 0, &done);
    if (r == 0) r = TruncateFile(fd, static_cast<int64_t>(text.size()));
    if (r == 0) r = SyncFile(fd);
    return r;
}

// The temporary file beside path: made new (a leftover of a crash is
// removed first), written, synced.
int WriteTemp(const std::string& temp, const std::string& bytes, unsigned mode) {
    RemoveFile(temp.c_str());
    int fd = -1;
    int r = OpenFile(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode, &fd);
    if (r != 0) return r;
    r = WriteWhole(fd, bytes);
    // The mode is set apart from the umask, which open applied.
    if (r == 0 && fchmod(fd, static_cast<mode_t>(mode)) != 0) r = -errno;
    close(fd);
    if (r != 0) RemoveFile(temp.c_str());
    return r;
}

// The bytes written into the file at path itself (no link followed).
int WriteInPlace(const std::string& path, const std::string& bytes, unsigned mode) {
    int fd = -1;
    int r = OpenFile(path.c_str(), O_WRONLY | O_NOFOLLOW, 0, &fd);
    if (r != 0) return r;
    r = WriteWhole(fd, bytes);
    if (r == 0 && fchmod(fd, static_cast<mode_t>(mode)) != 0) r = -errno;
    close(fd);
    return r;
}

int ReplaceFile(const std::string& path, const std::string& bytes, unsigned mode, bool inPlaceOnBusy) {
    const std::string temp = path + kTempSuffix;
    int r = WriteTemp(temp, bytes, mode);
    if (r != 0) return r;
    r = RenamePath(temp.c_str(), path.c_str());
    if (r == 0) return 0;
    RemoveFile(temp.c_str());
    if (r == -EBUSY && inPlaceOnBusy) return WriteInPlace(path, bytes, mode);
    return r;
}

bool ParseU32(const std::string& s, int base, uint32_t* out) {
    if (s.empty() || s.size() > 11) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(s.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFul || s[0] == '-' || s[0] == '+') return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// One line of text at *pos (without its "\n"); false when no "\n" ends it.
bool NextLine(const std::string& text, size_t* pos, std::string* line) {
    size_t nl = text.find('\n', *pos);
    if (nl == std::string::npos) return false;
    *line = text.substr(*pos, nl - *pos);
    *pos = nl + 1;
    return true;
}

}  // namespace

uint32_t ResolvCrc32(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= b[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

int CaptureResolvConf(const std::string& path, ResolvOriginal* out) {
    *out = ResolvOriginal();
    PathInfo info;
    int r = LinkStatPath(path.c_str(), &info);
    if (r == -ENOENT) return 0;
    if (r != 0) return r;
    if (info.isLink) {
        std::string target;
        r = ReadLink(path.c_str(), &target);
        if (r != 0) return r;
        if (target.empty()) return -EINVAL;
        if (target[0] != '/') {
            std::string folder = FolderOf(path);
            target = (folder == "/" ? "" : folder) + "/" + target;
        }
        out->kind = ResolvOriginal::Kind::kLink;
        out->target = target;
        return 0;
    }
    if (!info.isRegular) return -EINVAL;
    r = ReadSmallFile(path, kResolvMaxOriginal, false, &out->bytes);
    if (r != 0) return r;
    out->kind = ResolvOriginal::Kind::kFile;
    out->mode = info.mode & 07777;
    return 0;
}

std::string OriginalResolvText(const ResolvOriginal& original) {
    std::string text;
    switch (original.kind) {
        case ResolvOriginal::Kind::kFile:
            return original.bytes;
        case ResolvOriginal::Kind::kLink: {
            // The target is read as a resolver would: links followed.
            int fd = -1;
            if (OpenFile(original.target.c_str(), O_RDONLY, 0, &fd) != 0) return text;
            text.resize(kResolvMaxOriginal);
            size_t got = 0;
            if (ReadAt(fd, text.data(), text.size(), 0, &got) != 0) got = 0;
            close(fd);
            text.resize(got);
            return text;
        }
        case ResolvOriginal::Kind::kNone:
            break;
    }
    return text;
}

std::string BuildOwnResolvConf(const std::vector<std::string>& servers, const std::string& originalText) {
    std::string out = "# Written by velmio while its tunnel runs; the previous file returns when it ends.\n";
    std::vector<std::string> seen;
    for (const std::string& s : servers) {
        if (s.empty()) continue;
        bool dup = false;
        for (const std::string& t : seen) dup = dup || t == s;
        if (dup) continue;
        seen.push_back(s);
        out += "nameserver " + s + "\n";
    }
    std::istringstream in(originalText);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        if (!(words >> key)) continue;
        if (key == "search" || key == "domain" || key == "options") {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out += line + "\n";
        }
    }
    return out;
}

std::string FormatResolvStore(const ResolvStore& store) {
    char head[64];
    snprintf(head, sizeof head, "%s\nours %08x\n", kStoreHead, store.ours);
    std::string out = head;
    const ResolvOriginal& o = store.original;
    switch (o.kind) {
        case ResolvOriginal::Kind::kLink:
            out += "link " + o.target + "\n";
            break;
        case ResolvOriginal::Kind::kFile: {
            char line[64];
            snprintf(line, sizeof line, "file %o %zu\n", o.mode & 07777, o.bytes.size());
            out += line;
            out += o.bytes;
            break;
        }
        case ResolvOriginal::Kind::kNone:
            out += "none\n";
            break;
    }
    return out;
}

bool ParseResolvStore(const std::string& text, ResolvStore* out) {
    *out = ResolvStore();
    size_t pos = 0;
    std::string line;
    if (!NextLine(text, &pos, &line) || line != kStoreHead) return false;
    if (!NextLine(text, &pos, &line) || line.compare(0, 5, "ours ") != 0) return false;
    if (line.size() != 13 || !ParseU32(line.substr(5), 16, &out->ours)) return false;
    if (!NextLine(text, &pos, &line)) return false;
    ResolvOriginal& o = out->original;
    if (line == "none") {
        o.kind = ResolvOriginal::Kind::kNone;
        return pos == text.size();
    }
    if (line.compare(0, 5, "link ") == 0) {
        o.kind = ResolvOriginal::Kind::kLink;
        o.target = line.substr(5);
        return o.target.size() > 1 && o.target[0] == '/' && o.target.find('\0') == std::string::npos &&
               pos == text.size();
    }
    if (line.compare(0, 5, "file ") != 0) return false;
    size_t space = line.find(' ', 5);
    if (space == std::string::npos) return false;
    uint32_t mode = 0, length = 0;
    if (!ParseU32(line.substr(5, space - 5), 8, &mode) || mode > 07777) return false;
    if (!ParseU32(line.substr(space + 1), 10, &length) || length > kResolvMaxOriginal) return false;
    if (text.size() - pos != length) return false;
    o.kind = ResolvOriginal::Kind::kFile;
    o.mode = mode;
    o.bytes = text.substr(pos);
    return true;
}

int ReadSmallFile(const std::string& path, size_t max, bool ownerCheck, std::string* out) {
    out->clear();
    int fd = -1;
    int r = OpenFile(path.c_str(), O_RDONLY | O_NOFOLLOW, 0, &fd);
    if (r != 0) return r;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        r = -errno;
    } else if (!S_ISREG(st.st_mode)) {
        r = -EINVAL;
    } else if (ownerCheck && st.st_uid != 0 && st.st_uid != geteuid()) {
        r = -EPERM;
    }
    if (r == 0) {
        out->resize(max + 1);
        size_t got = 0;
        r = ReadAt(fd, out->data(), out->size(), 0, &got);
        out->resize(got);
        if (r == 0 && got > max) r = -EFBIG;
    }
    close(fd);
    if (r != 0) out->clear();
    return r;
}

int WriteFileReplacing(const std::string& path, const std::string& bytes, unsigned mode) {
    return ReplaceInOwnedFolder(path.c_str(), bytes.data(), bytes.size(), mode);
}

int InstallResolvConf(const std::string& path, const std::string& text) {
    return ReplaceFile(path, text, 0644, true);
}

int RestoreResolvConf(const std::string& path, const ResolvOriginal& original) {
    switch (original.kind) {
        case ResolvOriginal::Kind::kNone: {
            int r = RemoveFile(path.c_str());
            return r == -ENOENT ? 0 : r;
        }
        case ResolvOriginal::Kind::kFile:
            return ReplaceFile(path, original.bytes, original.mode, true);
        case ResolvOriginal::Kind::kLink: {
            const std::string temp = path + kTempSuffix;
            RemoveFile(temp.c_str());
            if (symlink(original.target.c_str(), temp.c_str()) != 0) return -errno;
            int r = RenamePath(temp.c_str(), path.c_str());
            if (r != 0) RemoveFile(temp.c_str());
            return r;
        }
    }
    return -EINVAL;
}

int ResolvConfCrc(const std::string& path, uint32_t* crc) {
    *crc = 0;
    std::string bytes;
    int r = ReadSmallFile(path, kResolvMaxOriginal, false, &bytes);
    if (r == -ELOOP) return -EINVAL;
    if (r != 0) return r;
    *crc = ResolvCrc32(bytes.data(), bytes.size());
    return 0;
}

}  // namespace plat
