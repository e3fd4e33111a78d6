// The file calls that guard downloads and updates: no-follow opens, second
// names and reservations.
#include "plat/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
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
