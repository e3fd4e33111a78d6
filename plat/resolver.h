// The resolv.conf store: while the tunnel runs, resolv.conf's path holds a
// file of ours; what stood there before (a regular file, a symbolic link
// such as a stub resolver's, or nothing) is saved first and put back exactly
// when the tunnel ends, also by a later process after a crash.
//
// Store file ("dns_config.resolv" in the product folder, 0600), text lines:
//   velmio-resolv 1
//   ours <CRC-32 of our file, 8 hex digits>
// then one of
//   link <absolute target>
//   file <octal mode> <length>      followed by exactly length bytes
//   none
// An original over 64 KiB is refused, and so is a store longer than that
// plus its lines.
//
// Every write goes to a temporary file beside its target (created with
// O_EXCL|O_NOFOLLOW), is synced and renamed over the target, so a crash
// leaves the old or the new file, never a part. A link at the target is
// replaced, never written through. Where the rename fails with -EBUSY (a
// bind-mounted resolv.conf, as in containers) the bytes are written in place.
// All calls return 0 or -errno.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

inline constexpr size_t kResolvMaxOriginal = 64 << 10;

struct ResolvOriginal {
    enum class Kind { kNone, kFile, kLink };
    Kind kind = Kind::kNone;
    unsigned mode = 0644;  // kFile: its permission bits
    std::string bytes;     // kFile: its contents
    std::string target;    // kLink: the link's target made absolute
};

struct ResolvStore {
    uint32_t ours = 0;  // CRC-32 of the file we put at resolv.conf's path
    ResolvOriginal original;
};

// CRC-32 (reflected 0xEDB88320, the checksum of zlib): "abc" gives 0x352441C2.
uint32_t ResolvCrc32(const void* p, size_t n);

// What stands at path now (lstat, not followed). -EFBIG for a file over
// 64 KiB, -EINVAL for something that is neither a file nor a link.
int CaptureResolvConf(const std::string& path, ResolvOriginal* out);

// The text a resolver reads from the original: a file's bytes, a link's
// target file (its first 64 KiB; empty when it is gone), nothing for none.
std::string OriginalResolvText(const ResolvOriginal& original);

// Our file: a comment line, "nameserver" lines for each server given (in
// order, duplicates once), then the original's "search", "domain" and
// "options" lines.
std::string BuildOwnResolvConf(const std::vector<std::string>& servers, const std::string& originalText);

std::string FormatResolvStore(const ResolvStore& store);
// False for a text that is not a whole store (wrong first line, a bad or
// missing field, a length that does not match, a relative link target).
bool ParseResolvStore(const std::string& text, ResolvStore* out);

// Reads a file of at most max bytes, not following a link at path (-ELOOP),
// -EFBIG when it is longer. With ownerCheck the file must belong to the
// effective user or to root (-EPERM otherwise): a root process never acts on
// a store another user could have written.
int ReadSmallFile(const std::string& path, size_t max, bool ownerCheck, std::string* out);

// Writes bytes to path through a synced temporary file renamed over it, in
// a folder of FolderOwner() (plat/file.h: a store in the product folder of
// the user a root tunnel serves).
int WriteFileReplacing(const std::string& path, const std::string& bytes, unsigned mode);

// Puts our text at resolv.conf's path (0644), as above.
int InstallResolvConf(const std::string& path, const std::string& text);

// Puts the original back: a link through a temporary link renamed over the
// path, a file through a temporary file with its mode, none by removing the
// path (a path already gone counts as done).
int RestoreResolvConf(const std::string& path, const ResolvOriginal& original);

// The CRC-32 of the regular file at path (first 64 KiB + 1 bytes); -ENOENT
// when nothing is there, -EINVAL when it is a link or not a regular file.
int ResolvConfCrc(const std::string& path, uint32_t* crc);

}  // namespace plat
