// Files of the platform layer: descriptors opened close-on-exec, positioned
// reads and writes, size, truncation, and the path operations the class
// library needs (status, mode, removal, renaming, folders, advisory locks).
// Paths are UTF-8. Every call returns 0 or -errno and retries EINTR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// open(path, flags | O_CLOEXEC, mode) into *fd (-1 on failure).
int OpenFile(const char* path, int flags, unsigned mode, int* fd);

// pread until n bytes or the end of the file; *done = bytes read.
int ReadAt(int fd, void* buf, size_t n, int64_t offset, size_t* done);

// pwrite until n bytes are written; *done = bytes written.
int WriteAt(int fd, const void* buf, size_t n, int64_t offset, size_t* done);

// Size of an open file (fstat).
int FileSize(int fd, int64_t* size);

// ftruncate.
int TruncateFile(int fd, int64_t size);

// fsync.
int SyncFile(int fd);

// What stat says about a path (following links), or lstat (the path itself).
struct PathInfo {
    bool isDir = false;
    bool isRegular = false;
    bool isLink = false;  // only LinkStatPath sees a link
    unsigned mode = 0;    // permission bits
    uint32_t uid = 0;
    int64_t size = 0;
};
int StatPath(const char* path, PathInfo* info);
// lstat: a symbolic link is described itself, never its target.
int LinkStatPath(const char* path, PathInfo* info);

int ChangeMode(const char* path, unsigned mode);
int RemoveFile(const char* path);
int RenamePath(const char* from, const char* to);
// mkdir; -EEXIST when something is there already.
int MakeDir(const char* path, unsigned mode);
// rmdir of an empty folder.
int RemoveDir(const char* path);
// realpath: the absolute path without links, "." or ".." (the path must exist).
int ResolvePath(const char* path, std::string* out);

// Names in a folder, without "." and "..".
int ListDir(const char* path, std::vector<std::string>* names);

// flock: exclusive or shared, waiting or not (-EWOULDBLOCK when taken).
int LockFile(int fd, bool exclusive, bool wait);
int UnlockFile(int fd);

// readlink into *target.
int ReadLink(const char* path, std::string* target);

// Reads a whole file of at most max bytes into *out, to its end whatever its
// size says (files under /proc and /sys say 0 or 4096). -EFBIG, *out empty,
// when it is longer.
int ReadWholeFile(const char* path, size_t max, std::string* out);

// open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode) into *fd; a link as the
// last part gives -ELOOP, and anything but a regular file -EINVAL (closed).
int OpenFileNoFollow(const char* path, int flags, unsigned mode, int* fd);

// posix_fallocate of bytes [0, size): the blocks are reserved, so a later
// write cannot meet a full disk.
int AllocateFile(int fd, int64_t size);

// link(from, to): a second name of the same file; -EEXIST when to exists.
int LinkPath(const char* from, const char* to);

// fsync of a folder, so names made or renamed in it are kept.
int SyncDir(const char* path);

// ---- files in the served user's folder ----------------------------------------
//
// A root tunnel serving a user keeps its marker and saved settings in that
// user's product folder, and the user may swap any part of its path for a
// link at any moment. These calls open the folder (all of path before its
// last "/") once, without following a link as its last part, take it only
// when it belongs to FolderOwner(), and reach the file relative to that
// descriptor without following a link: a swapped folder leads nowhere but
// into a folder of that same user. -ENOTDIR or -ELOOP for a folder that is
// no folder, -EPERM for one of another user.

// The user whose folder that is; 0xFFFFFFFF (the default): this process's
// effective user. Set once, before threads start.
void SetFolderOwner(uint32_t uid);
uint32_t FolderOwner();

// Opens the file at path as above; it must be a regular file with a single
// name (-EINVAL otherwise, -ELOOP for a link). With bGive, a file this root
// process makes is given to FolderOwner().
int OpenInOwnedFolder(const char* path, int flags, unsigned mode, bool bGive, int* fd);

// Removes the file at path (not a folder) from its checked folder; -ENOENT
// when it is gone.
int RemoveInOwnedFolder(const char* path);

// Replaces the file at path with n bytes of mode: a new temporary file
// beside it (a leftover one is removed first), synced and renamed over it,
// all within the checked folder. A link at path is replaced, never followed.
int ReplaceInOwnedFolder(const char* path, const void* data, size_t n, unsigned mode);

}  // namespace plat
