// The file calls that guard downloads and updates: no-follow opens, second
// names and reservations.
#include "plat/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

class FileTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/plat_file_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = std::string(tmpl) + "/";
    }
    void TearDown() override {
        for (const char* n : {"f", "l", "d", "g"}) {
            unlink((dir + n).c_str());
            rmdir((dir + n).c_str());
        }
        rmdir(dir.c_str());
    }
    std::string dir;
};

TEST_F(FileTest, NoFollowOpenTakesOnlyRegularFiles) {
    int fd = -1;
    ASSERT_EQ(plat::OpenFileNoFollow((dir + "f").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &fd), 0);
    EXPECT_GT(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
    ASSERT_EQ(symlink((dir + "f").c_str(), (dir + "l").c_str()), 0);
    EXPECT_EQ(plat::OpenFileNoFollow((dir + "l").c_str(), O_RDONLY, 0, &fd), -ELOOP);
    EXPECT_EQ(fd, -1);
    ASSERT_EQ(mkdir((dir + "d").c_str(), 0700), 0);
    EXPECT_EQ(plat::OpenFileNoFollow((dir + "d").c_str(), O_RDONLY, 0, &fd), -EINVAL);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(plat::OpenFileNoFollow((dir + "missing").c_str(), O_RDONLY, 0, &fd), -ENOENT);
}

TEST_F(FileTest, LinkAllocateAndSyncDir) {
    int fd = -1;
    ASSERT_EQ(plat::OpenFile((dir + "f").c_str(), O_RDWR | O_CREAT, 0600, &fd), 0);
    EXPECT_EQ(plat::AllocateFile(fd, 10000), 0);
    int64_t size = 0;
    EXPECT_EQ(plat::FileSize(fd, &size), 0);
    EXPECT_EQ(size, 10000);
    close(fd);
    EXPECT_EQ(plat::LinkPath((dir + "f").c_str(), (dir + "g").c_str()), 0);
    EXPECT_EQ(plat::LinkPath((dir + "f").c_str(), (dir + "g").c_str()), -EEXIST);
    struct stat st {};
    ASSERT_EQ(stat((dir + "g").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(plat::SyncDir(dir.c_str()), 0);
    EXPECT_EQ(plat::SyncDir((dir + "f").c_str()), -ENOTDIR);
}

}  // namespace

// ---- files in the served user's folder ---------------------------------------------

namespace {

// A served user's product folder beside a folder of root's (where a swapped
// link would lead), each with a file that must stay as it is.
class OwnedFolderTest : public FileTest {
protected:
    void SetUp() override {
        FileTest::SetUp();
        user = dir + "user";
        other = dir + "other";
        ASSERT_EQ(mkdir(user.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
        Put(other + "/keep", "keep");
    }
    void TearDown() override {
        plat::SetFolderOwner(0xFFFFFFFF);
        for (const std::string& d : {user, other, user + ".real"}) {
            for (const char* n : {"/keep", "/m", "/m.velmio-tmp", "/l", "/h", "/p"}) unlink((d + n).c_str());
            rmdir(d.c_str());
        }
        unlink(user.c_str());
        unlink((dir + "via").c_str());
        FileTest::TearDown();
    }
    static void Put(const std::string& path, const char* text) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
        close(fd);
    }
    static std::string Get(const std::string& path) {
        std::string out;
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return "<missing>";
        char buf[64];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        close(fd);
        return out;
    }
    // The user's folder moved aside and its path made a link to root's.
    void SwapForLink() {
        ASSERT_EQ(rename(user.c_str(), (user + ".real").c_str()), 0);
        ASSERT_EQ(symlink(other.c_str(), user.c_str()), 0);
    }
    std::string user, other;
};

}  // namespace

TEST_F(OwnedFolderTest, NoLinkAndNoSecondNameIsWrittenThrough) {
    // The folder is our own here: only the file's place is planted.
    ASSERT_EQ(symlink((other + "/keep").c_str(), (user + "/l").c_str()), 0);
    ASSERT_EQ(link((other + "/keep").c_str(), (user + "/h").c_str()), 0);
    ASSERT_EQ(mkfifo((user + "/p").c_str(), 0600), 0);
    struct Case {
        const char* name;
        int flags;
        int want;
    } cases[] = {
        {"/l", O_WRONLY | O_CREAT | O_TRUNC, -ELOOP},
        {"/l", O_WRONLY | O_APPEND, -ELOOP},
        {"/h", O_WRONLY | O_CREAT | O_TRUNC, -EINVAL},
        {"/p", O_WRONLY | O_CREAT, -ENXIO},  // a fifo: neither waited on nor taken
        {"/p", O_RDONLY, -EINVAL},
    };
    for (const Case& c : cases) {
        int fd = 7;
        EXPECT_EQ(plat::OpenInOwnedFolder((user + c.name).c_str(), c.flags, 0600, true, &fd), c.want)
            << c.name;
        EXPECT_EQ(fd, -1) << c.name;
    }
    EXPECT_EQ(Get(other + "/keep"), "keep");
    // A file of its own is made, cut and opened again.
    int fd = -1;
    ASSERT_EQ(plat::OpenInOwnedFolder((user + "/m").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, true, &fd),
              0);
    ASSERT_EQ(write(fd, "long text", 9), 9);
    close(fd);
    ASSERT_EQ(plat::OpenInOwnedFolder((user + "/m").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, true, &fd),
              0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_GT(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(write(fd, "yes", 3), 3);
    close(fd);
    EXPECT_EQ(Get(user + "/m"), "yes");
    // A link in the place of a replaced file is replaced, not followed.
    ASSERT_EQ(plat::ReplaceInOwnedFolder((user + "/l").c_str(), "new", 3, 0600), 0);
    EXPECT_EQ(Get(other + "/keep"), "keep");
    EXPECT_EQ(Get(user + "/l"), "new");
    struct stat st;
    ASSERT_EQ(lstat((user + "/l").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Get(user + "/l.velmio-tmp"), "<missing>");
}

TEST_F(OwnedFolderTest, AFolderSwappedForALinkToAnothersIsNotUsed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to serve another user";
    ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
    plat::SetFolderOwner(65534);
    EXPECT_EQ(plat::FolderOwner(), 65534u);
    // In the user's own folder a file root makes is the user's when given.
    int fd = -1;
    ASSERT_EQ(plat::OpenInOwnedFolder((user + "/m").c_str(), O_WRONLY | O_CREAT, 0600, true, &fd), 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat((user + "/m").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    ASSERT_EQ(plat::ReplaceInOwnedFolder((user + "/keep").c_str(), "x", 1, 0600), 0);
    ASSERT_EQ(stat((user + "/keep").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);  // a store stays root's: the user cannot change it

    // The folder swapped for a link, or a link earlier in the path leading
    // to root's folder: neither is written in.
    SwapForLink();
    ASSERT_EQ(symlink(dir.c_str(), (dir + "via").c_str()), 0);
    for (const std::string& folder : {user, dir + "via/other"}) {
        const int want = folder == user ? -ENOTDIR : -EPERM;
        EXPECT_EQ(
            plat::OpenInOwnedFolder((folder + "/m").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, false, &fd),
            want);
        EXPECT_EQ(plat::ReplaceInOwnedFolder((folder + "/keep").c_str(), "x", 1, 0600), want);
        EXPECT_EQ(plat::RemoveInOwnedFolder((folder + "/keep").c_str()), want);
    }
    EXPECT_EQ(Get(other + "/keep"), "keep");
    EXPECT_EQ(Get(other + "/m"), "<missing>");
    EXPECT_EQ(Get(other + "/keep.velmio-tmp"), "<missing>");
    // The moved folder is still the user's and still taken.
    EXPECT_EQ(plat::RemoveInOwnedFolder((user + ".real/m").c_str()), 0);
    EXPECT_EQ(plat::RemoveInOwnedFolder((user + ".real/m").c_str()), -ENOENT);
}
