#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat/endpoint.h"

namespace {

std::string FreshDir(const char* tag, mode_t mode = 0700) {
    std::string d = std::string(testing::TempDir()) + "st_" + tag + "_" + std::to_string(getpid());
    mkdir(d.c_str(), mode);
    chmod(d.c_str(), mode);
    return d + "/";
}

// Counts what arrives and answers each 4-byte word with one word.
class CountingEvents : public plat::StreamServer::Events {
public:
    void OnData(uint64_t id, const uint8_t* data, size_t n) override {
        total += n;
        if (total >= want && !bAnswered) {
            const uint32_t answer = 8088;
            server->Send(id, &answer, 4);
            bAnswered = true;
        }
    }
    void OnClosed(uint64_t) override { ++nClosed; }
    void OnRefused(const plat::PeerCred& peer) override {
        std::lock_guard<std::mutex> lock(m);
        refused.push_back(peer.uid);
    }

    plat::StreamServer* server = nullptr;
    std::atomic<size_t> total{0};
    size_t want = 0;
    bool bAnswered = false;
    std::atomic<int> nClosed{0};
    std::mutex m;
    std::vector<uint32_t> refused;
};

}  // namespace

TEST(Stream, CarriesAMessageFarLargerThanASocketBuffer) {
    std::string dir = FreshDir("big");
    int lfd = -1;
    ASSERT_EQ(plat::StreamListen(dir, "ch", plat::kNoUid, &lfd), 0);
    CountingEvents ev;
    plat::StreamServer server;
    ev.server = &server;
    ev.want = 4 << 20;
    ASSERT_EQ(server.Start(lfd, plat::kNoUid, &ev), 0);

    int fd = -1;
    plat::PeerCred peer;
    ASSERT_EQ(plat::StreamConnect(dir, "ch", plat::kNoUid, &fd, &peer), 0);
    EXPECT_EQ(peer.pid, getpid());
    EXPECT_FALSE(plat::StreamStale(fd));
    std::vector<uint8_t> big(ev.want, 0x5A);
    ASSERT_EQ(plat::StreamWriteAll(fd, big.data(), big.size(), 5000), static_cast<long>(big.size()));
    uint32_t answer = 0;
    ASSERT_EQ(plat::StreamReadFull(fd, &answer, 4, 5000), 4);
    EXPECT_EQ(answer, 8088u);
    EXPECT_EQ(ev.total.load(), big.size());
    // Nothing more comes: a read times out.
    EXPECT_EQ(plat::StreamReadFull(fd, &answer, 4, 20), -ETIMEDOUT);
    server.Stop();
    // The server is gone: the connection reads as closed and is stale.
    EXPECT_TRUE(plat::StreamStale(fd));
    EXPECT_EQ(plat::StreamReadFull(fd, &answer, 4, 1000), 0);
    EXPECT_LT(plat::StreamWriteAll(fd, big.data(), 16, 1000), 0);
    plat::EndpointClose(fd);
}

TEST(Stream, NoListenerFailsAtOnce) {
    std::string dir = FreshDir("none");
    int fd = -1;
    EXPECT_EQ(plat::StreamConnect(dir, "absent", plat::kNoUid, &fd), -ENOENT);
    // A socket file left by a listener that is gone.
    int lfd = -1;
    ASSERT_EQ(plat::StreamListen(dir, "gone", plat::kNoUid, &lfd), 0);
    plat::EndpointClose(lfd);
    EXPECT_EQ(plat::StreamConnect(dir, "gone", plat::kNoUid, &fd), -ECONNREFUSED);
    EXPECT_EQ(plat::StreamConnect(dir, "a/b", plat::kNoUid, &fd), -EINVAL);
}

TEST(Stream, PeersOfAnotherUserAreRefusedBothWays) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run peers as other users";
    const uint32_t kUser = 65534, kOther = 65533;
    // A folder every user may enter, so that only the peer checks decide.
    std::string dir = FreshDir("uid", 01777);

    // A root listener serving kUser: kUser is taken, kOther refused.
    int lfd = -1;
    ASSERT_EQ(plat::StreamListen(dir, "root", kOther, &lfd), 0);  // the file lets kOther connect
    CountingEvents ev;
    plat::StreamServer server;
    ev.server = &server;
    ev.want = 4;
    ASSERT_EQ(server.Start(lfd, kUser, &ev), 0);
    auto asUser = [](uint32_t uid, const std::function<int()>& body) {
        pid_t pid = fork();
        if (pid == 0) {
            if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(99);
            _exit(body());
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
    };
    // kOther gets through the connect, then the listener closes it unanswered.
    EXPECT_EQ(asUser(kOther,
                     [&] {
                         int fd = -1;
                         if (plat::StreamConnect(dir, "root", plat::kNoUid, &fd) != 0) return 1;
                         const uint32_t word = 1;
                         plat::StreamWriteAll(fd, &word, 4, 1000);
                         uint32_t answer;
                         const long r = plat::StreamReadFull(fd, &answer, 4, 2000);
                         return r == 0 || r == -ECONNRESET ? 0 : 2;
                     }),
              0);
    {
        std::lock_guard<std::mutex> lock(ev.m);
        EXPECT_EQ(ev.refused, std::vector<uint32_t>{kOther});
    }
    server.Stop();

    // A listener of kOther: a kUser peer refuses it (-EPERM) after connecting.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t listener = fork();
    if (listener == 0) {
        if (setresgid(kOther, kOther, kOther) != 0 || setresuid(kOther, kOther, kOther) != 0) _exit(99);
        int fd = -1;
        if (plat::StreamListen(dir, "other", plat::kNoUid, &fd) != 0) _exit(1);
        chmod((dir + "other").c_str(), 0666);
        [[maybe_unused]] ssize_t w = write(ready[1], "x", 1);
        sleep(5);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(asUser(kUser,
                     [&] {
                         int fd = -1;
                         return plat::StreamConnect(dir, "other", plat::kNoUid, &fd) == -EPERM ? 0 : 1;
                     }),
              0);
    kill(listener, SIGKILL);
    waitpid(listener, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST(Stream, RootServingAUserUsesThatUsersFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder for another user";
    std::string base = FreshDir("for", 0755);
    std::string dir;
    ASSERT_EQ(plat::RuntimeFolderFor(65534, &dir, base.c_str()), 0);
    EXPECT_EQ(dir, base + "velmio/");
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A folder of a third user is not taken.
    std::string base2 = FreshDir("for2", 0755);
    ASSERT_EQ(mkdir((base2 + "velmio").c_str(), 0700), 0);
    ASSERT_EQ(chown((base2 + "velmio").c_str(), 65533, 65533), 0);
    EXPECT_EQ(plat::RuntimeFolderFor(65534, &dir, base2.c_str()), -EPERM);
}

TEST(Stream, OnlyTheListenersOwnSocketFileIsGivenToTheUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    // The user's runtime folder: whatever the user puts at the socket's
    // name after the bind, only a socket of its own is given away.
    std::string dir = FreshDir("give");
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    const std::string keep = FreshDir("give_root") + "keep";
    ASSERT_EQ(close(open(keep.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)), 0);
    ASSERT_EQ(symlink(keep.c_str(), (dir + "l").c_str()), 0);
    ASSERT_EQ(link(keep.c_str(), (dir + "h").c_str()), 0);
    for (const char* name : {"l", "h"})
        EXPECT_EQ(plat::GiveSocketFileTo((dir + name).c_str(), 65534), -EINVAL);
    struct stat st {};
    ASSERT_EQ(stat(keep.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    int lfd = -1;
    ASSERT_EQ(plat::StreamListen(dir, "ch", 65534, &lfd), 0);
    ASSERT_EQ(lstat((dir + "ch").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close(lfd);
}

TEST(Stream, ASocketSwappedForALinkAfterTheBindGivesNothingAway) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    // The user keeps putting a link to root's file where the listener binds;
    // whenever a listen gets through, root's file must still be root's.
    std::string dir = FreshDir("swap");
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    const std::string keep = FreshDir("swap_root") + "keep";
    ASSERT_EQ(close(open(keep.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string link = dir + "link", sock = dir + "ch";
        while (!stop.load()) {
            unlink(link.c_str());
            if (symlink(keep.c_str(), link.c_str()) == 0) rename(link.c_str(), sock.c_str());
        }
    });
    struct stat st {};
    int listened = 0;
    for (int i = 0; i < 3000 && listened < 300; ++i) {
        int lfd = -1;
        if (plat::StreamListen(dir, "ch", 65534, &lfd) == 0) {
            ++listened;
            close(lfd);
        }
        ASSERT_EQ(stat(keep.c_str(), &st), 0);
        if (st.st_uid != 0 || (st.st_mode & 0777) != 0644) break;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Stream, ARootServedFolderIsClosedThroughItsDescriptor) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder for another user";
    std::string base = FreshDir("close", 0755);
    ASSERT_EQ(mkdir((base + "velmio").c_str(), 0750), 0);
    ASSERT_EQ(chown((base + "velmio").c_str(), 65534, 65534), 0);
    std::string dir;
    ASSERT_EQ(plat::RuntimeFolderFor(65534, &dir, base.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A link in the folder's place is refused, and what it leads to stays
    // as it was.
    std::string base2 = FreshDir("close2", 0755);
    std::string open = FreshDir("close_target", 0755);
    ASSERT_EQ(chown(open.c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink(open.c_str(), (base2 + "velmio").c_str()), 0);
    EXPECT_EQ(plat::RuntimeFolderFor(65534, &dir, base2.c_str()), -EPERM);
    ASSERT_EQ(stat(open.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}
