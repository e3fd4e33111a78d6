// Linux files.
#include "plat/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace plat {

int OpenFile(const char* path, int flags, unsigned mode, int* fd) {
    int r;
    do {
        r = open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (r < 0 && errno == EINTR);
    *fd = r;
    return r < 0 ? -errno : 0;
}

int ReadAt(int fd, void* buf, size_t n, int64_t offset, size_t* done) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, static_cast<char*>(buf) + got, n - got, offset + static_cast<int64_t>(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            *done = got;
            return -errno;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    *done = got;
    return 0;
}

int WriteAt(int fd, const void* buf, size_t n, int64_t offset, size_t* done) {
    size_t put = 0;
    while (put < n) {
        ssize_t r =
            pwrite(fd, static_cast<const char*>(buf) + put, n - put, offset + static_cast<int64_t>(put));
        if (r < 0) {
            if (errno == EINTR) continue;
            *done = put;
            return -errno;
        }
        if (r == 0) break;
        put += static_cast<size_t>(r);
    }
    *done = put;
    return put == n ? 0 : -EIO;
}

int FileSize(int fd, int64_t* size) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -errno;
    *size = st.st_size;
    return 0;
}

int TruncateFile(int fd, int64_t size) {
    while (ftruncate(fd, size) != 0) {
        if (errno != EINTR) return -errno;
    }
    return 0;
}

int SyncFile(int fd) {
    while (fsync(fd) != 0) {
        if (errno != EINTR) return -errno;
    }
    return 0;
}

static void FillPathInfo(const struct stat& st, PathInfo* info) {
    info->isDir = S_ISDIR(st.st_mode);
    info->isRegular = S_ISREG(st.st_mode);
    info->isLink = S_ISLNK(st.st_mode);
    info->mode = st.st_mode & 07777;
    info->uid = st.st_uid;
    info->size = st.st_size;
}

int StatPath(const char* path, PathInfo* info) {
    struct stat st;
    if (stat(path, &st) != 0) return -errno;
    FillPathInfo(st, info);
    return 0;
}

int LinkStatPath(const char* path, PathInfo* info) {
    struct stat st;
    if (lstat(path, &st) != 0) return -errno;
    FillPathInfo(st, info);
    return 0;
}

int ChangeMode(const char* path, unsigned mode) {
    return chmod(path, static_cast<mode_t>(mode)) == 0 ? 0 : -errno;
}

int RemoveFile(const char* path) {
    return unlink(path) == 0 ? 0 : -errno;
}

int RenamePath(const char* from, const char* to) {
    return rename(from, to) == 0 ? 0 : -errno;
}

int MakeDir(const char* path, unsigned mode) {
    return mkdir(path, static_cast<mode_t>(mode)) == 0 ? 0 : -errno;
}

int RemoveDir(const char* path) {
    return rmdir(path) == 0 ? 0 : -errno;
}

int ResolvePath(const char* path, std::string* out) {
    char* r = realpath(path, nullptr);
    if (!r) return -errno;
    out->assign(r);
    free(r);
    return 0;
}

int ListDir(const char* path, std::vector<std::string>* names) {
    names->clear();
    DIR* dir = opendir(path);  // opendir opens its descriptor close-on-exec
    if (!dir) return -errno;
    errno = 0;
    while (struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names->emplace_back(e->d_name);
    }
    int err = errno;
    closedir(dir);
    return -err;
}

int LockFile(int fd, bool exclusive, bool wait) {
    int op = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    while (flock(fd, op) != 0) {
        if (errno != EINTR) return -errno;
    }
    return 0;
}

int UnlockFile(int fd) {
    return flock(fd, LOCK_UN) == 0 ? 0 : -errno;
}

int ReadLink(const char* path, std::string* target) {
    char buf[4096];
    ssize_t n = readlink(path, buf, sizeof buf);
    if (n < 0) return -errno;
    if (static_cast<size_t>(n) == sizeof buf) return -ENAMETOOLONG;
    target->assign(buf, static_cast<size_t>(n));
    return 0;
}

int ReadWholeFile(const char* path, size_t max, std::string* out) {
    out->clear();
    int fd = -1;
    int r = OpenFile(path, O_RDONLY, 0, &fd);
    if (r != 0) return r;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r = -errno;
            break;
        }
        if (n == 0) break;
        if (out->size() + static_cast<size_t>(n) > max) {
            r = -EFBIG;
            break;
        }
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (r != 0) out->clear();
    return r;
}

int OpenFileNoFollow(const char* path, int flags, unsigned mode, int* fd) {
    int r = OpenFile(path, flags | O_NOFOLLOW, mode, fd);
    if (r != 0) return r;
    struct stat st;
    int err = 0;
    if (fstat(*fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    if (err != 0) {
        close(*fd);
        *fd = -1;
        return -err;
    }
    return 0;
}

int AllocateFile(int fd, int64_t size) {
    if (size <= 0) return 0;
    int r;
    do {
        r = posix_fallocate(fd, 0, static_cast<off_t>(size));
    } while (r == EINTR);
    return -r;
}

int LinkPath(const char* from, const char* to) {
    return link(from, to) == 0 ? 0 : -errno;
}

int SyncDir(const char* path) {
    int fd = -1;
    int r = OpenFile(path, O_RDONLY | O_DIRECTORY, 0, &fd);
    if (r != 0) return r;
    r = fsync(fd) == 0 ? 0 : -errno;
    close(fd);
    return r;
}

// ---- files in the served user's folder ----------------------------------------

namespace {

constexpr uint32_t kOwnUser = 0xFFFFFFFF;
uint32_t g_folderOwner = kOwnUser;

// Splits path at its last "/" into the folder ("/" for the root) and a name
// that is neither empty, "." nor "..".
int SplitPath(const char* path, std::string* folder, std::string* name) {
    const std::string p = path ? path : "";
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return -EINVAL;
    *folder = slash == 0 ? "/" : p.substr(0, slash);
    *name = p.substr(slash + 1);
    if (name->empty() || *name == "." || *name == "..") return -EINVAL;
    return 0;
}

int OpenOwnedFolder(const std::string& folder, int* dirFd) {
    int fd = -1;
    int r = OpenFile(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, &fd);
    if (r != 0) return r;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        r = -errno;
    } else if (st.st_uid != FolderOwner()) {
        r = -EPERM;
    }
    if (r != 0) {
        close(fd);
        return r;
    }
    *dirFd = fd;
    return 0;
}

int OpenAt(int dirFd, const std::string& name, int flags, unsigned mode, int* fd) {
    int r;
    do {
        r = openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (r < 0 && errno == EINTR);
    *fd = r;
    return r < 0 ? -errno : 0;
}

}  // namespace

void SetFolderOwner(uint32_t uid) {
    g_folderOwner = uid;
}

uint32_t FolderOwner() {
    return g_folderOwner == kOwnUser ? static_cast<uint32_t>(geteuid()) : g_folderOwner;
}

int OpenInOwnedFolder(const char* path, int flags, unsigned mode, bool bGive, int* fd) {
    *fd = -1;
    std::string folder, name;
    int r = SplitPath(path, &folder, &name);
    int dirFd = -1;
    if (r == 0) r = OpenOwnedFolder(folder, &dirFd);
    if (r != 0) return r;
    // Opened without blocking (a fifo put there waits for no one) and cut
    // only once it is known to be a file of its own; only a file this call
    // makes is given away.
    const int base = (flags & ~O_TRUNC) | O_NONBLOCK;
    bool made = false;
    int f = -1;
    if (flags & O_CREAT) {
        r = OpenAt(dirFd, name, base | O_EXCL, mode, &f);
        made = r == 0;
        if (r == -EEXIST && !(flags & O_EXCL)) r = OpenAt(dirFd, name, base & ~O_CREAT, 0, &f);
    } else {
        r = OpenAt(dirFd, name, base, 0, &f);
    }
    close(dirFd);
    if (r == 0) {
        struct stat st;
        if (fstat(f, &st) != 0)
            r = -errno;
        else if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
            r = -EINVAL;
        else if (made && bGive && geteuid() == 0 && FolderOwner() != 0 &&
                 fchown(f, FolderOwner(), static_cast<gid_t>(-1)) != 0)
            r = -errno;
        else if (!(flags & O_NONBLOCK) && fcntl(f, F_SETFL, fcntl(f, F_GETFL) & ~O_NONBLOCK) != 0)
            r = -errno;
        else if ((flags & O_TRUNC) && !made && ftruncate(f, 0) != 0)
            r = -errno;
    }
    if (r != 0) {
        if (f >= 0) close(f);
        return r;
    }
    *fd = f;
    return 0;
}

int RemoveInOwnedFolder(const char* path) {
    std::string folder, name;
    int r = SplitPath(path, &folder, &name);
    int dirFd = -1;
    if (r == 0) r = OpenOwnedFolder(folder, &dirFd);
    if (r != 0) return r;
    r = unlinkat(dirFd, name.c_str(), 0) == 0 ? 0 : -errno;
    close(dirFd);
    return r;
}

int ReplaceInOwnedFolder(const char* path, const void* data, size_t n, unsigned mode) {
    std::string folder, name;
    int r = SplitPath(path, &folder, &name);
    int dirFd = -1;
    if (r == 0) r = OpenOwnedFolder(folder, &dirFd);
    if (r != 0) return r;
    const std::string temp = name + ".velmio-tmp";
    unlinkat(dirFd, temp.c_str(), 0);
    int f = -1;
    r = OpenAt(dirFd, temp, O_WRONLY | O_CREAT | O_EXCL, mode, &f);
    if (r == 0) {
        size_t done = 0;
        r = WriteAt(f, data, n, 0, &done);
        // The mode is set apart from the umask, which openat applied.
        if (r == 0 && fchmod(f, static_cast<mode_t>(mode)) != 0) r = -errno;
        if (r == 0) r = SyncFile(f);
        close(f);
        if (r == 0 && renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) r = -errno;
        if (r != 0) unlinkat(dirFd, temp.c_str(), 0);
    }
    close(dirFd);
    return r;
}

}  // namespace plat
