#include "plat/endpoint.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// A fresh folder under the test temp folder, removed by nobody: names are unique.
std::string FreshDir(const char* tag) {
    std::string d = std::string(testing::TempDir()) + "ep_" + tag + "_" + std::to_string(getpid());
    mkdir(d.c_str(), 0700);
    return d + "/";
}

struct Pair {
    int listener = -1, client = -1, server = -1;
    ~Pair() {
        plat::EndpointClose(client);
        plat::EndpointClose(server);
        plat::EndpointClose(listener);
    }
};

void Open(const std::string& folder, Pair* p) {
    ASSERT_EQ(plat::EndpointListen(folder, "ep", &p->listener), 0);
    ASSERT_EQ(plat::EndpointConnect(folder, "ep", &p->client), 0);
    ASSERT_EQ(plat::EndpointAccept(p->listener, &p->server), 0);
}

}  // namespace

TEST(Endpoint, RuntimeFolderIsOursAlone) {
    std::string base = FreshDir("rt");
    std::string dir;
    ASSERT_EQ(plat::RuntimeFolder(&dir, base.c_str()), 0);
    EXPECT_EQ(dir, base + "velmio/");
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A folder left open to others is closed again.
    chmod(dir.c_str(), 0755);
    ASSERT_EQ(plat::RuntimeFolder(&dir, base.c_str()), 0);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A symbolic link in its place is refused, wherever it points.
    std::string other = FreshDir("rt_link");
    ASSERT_EQ(symlink(base.c_str(), (other + "velmio").c_str()), 0);
    EXPECT_EQ(plat::RuntimeFolder(&dir, other.c_str()), -EPERM);
    // Without a session runtime folder: one of our own in /tmp.
    unsetenv("XDG_RUNTIME_DIR");
    ASSERT_EQ(plat::RuntimeFolder(&dir), 0);
    EXPECT_EQ(dir, "/tmp/velmio-" + std::to_string(geteuid()) + "/");
    setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    ASSERT_EQ(plat::RuntimeFolder(&dir), 0);
    EXPECT_EQ(dir, base + "velmio/");
}

TEST(Endpoint, MessagesKeepTheirBoundaries) {
    Pair p;
    Open(FreshDir("msg"), &p);
    ASSERT_EQ(plat::EndpointSend(p.client, "hello", 5, 1000), 5);
    ASSERT_EQ(plat::EndpointSend(p.client, "ab", 2, 1000), 2);
    char buf[16];
    EXPECT_EQ(plat::EndpointRecv(p.server, buf, sizeof buf, 1000), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(plat::EndpointRecv(p.server, buf, sizeof buf, 1000), 2);
    EXPECT_EQ(plat::EndpointRecv(p.server, buf, sizeof buf, 0), -ETIMEDOUT);
    plat::EndpointClose(p.client);
    p.client = -1;
    EXPECT_EQ(plat::EndpointRecv(p.server, buf, sizeof buf, 1000), 0);
}

TEST(Endpoint, ASendNeverWaitsLongerThanItsTimeOut) {
    Pair p;
    Open(FreshDir("full"), &p);
    // Nobody reads: the queue fills and a send with no time-out reports it.
    static char block[4096];
    long r = 0;
    for (int i = 0; i < 100000 && r >= 0; ++i) r = plat::EndpointSend(p.client, block, sizeof block, 0);
    EXPECT_EQ(r, -ETIMEDOUT);
    // A peer that is gone fails the send instead of raising SIGPIPE.
    plat::EndpointClose(p.server);
    p.server = -1;
    r = plat::EndpointSend(p.client, "x", 1, 0);
    EXPECT_TRUE(r == -EPIPE || r == -ECONNRESET) << r;
}

TEST(Endpoint, AConnectToAListenerThatTakesNoOneEnds) {
    std::string dir = FreshDir("backlog");
    int listener = -1;
    ASSERT_EQ(plat::EndpointListen(dir, "ep", &listener), 0);
    // Nobody accepts: once the listener's queue is full a connect must give
    // up instead of waiting for a peer that may never take it.
    std::promise<int> last;
    std::future<int> result = last.get_future();
    std::vector<int> fds;
    std::thread connector([&] {
        int rc = 0;
        for (int i = 0; i < 256 && rc == 0; ++i) {
            int fd = -1;
            rc = plat::EndpointConnect(dir, "ep", &fd);
            if (rc == 0) fds.push_back(fd);
        }
        last.set_value(rc);
    });
    bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) {
        plat::EndpointClose(listener);  // lets the stuck connect fail
        listener = -1;
    }
    connector.join();
    EXPECT_TRUE(ended) << "a connect waited without limit";
    if (ended) {
        EXPECT_EQ(result.get(), -EAGAIN);
    }
    EXPECT_FALSE(fds.empty());
    for (int fd : fds) plat::EndpointClose(fd);
    plat::EndpointClose(listener);
}

TEST(Endpoint, BadNamesAndMissingEndpoints) {
    std::string dir = FreshDir("names");
    int fd = -1;
    for (const char* name : {"", "a/b", "..", ".", "../escape"})
        EXPECT_EQ(plat::EndpointListen(dir, name, &fd), -EINVAL) << name;
    EXPECT_EQ(plat::EndpointConnect(dir, nullptr, &fd), -EINVAL);
    EXPECT_EQ(plat::EndpointConnect(dir, "nobody-listens", &fd), -ENOENT);
    EXPECT_EQ(plat::EndpointListen(dir, std::string(200, 'x').c_str(), &fd), -ENAMETOOLONG);
    // A stale socket file of an earlier run is replaced.
    int a = -1, b = -1;
    ASSERT_EQ(plat::EndpointListen(dir, "again", &a), 0);
    plat::EndpointClose(a);
    ASSERT_EQ(plat::EndpointListen(dir, "again", &b), 0);
    plat::EndpointClose(b);
}

TEST(Endpoint, PeersOfAnotherUserAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    // An open folder, so that the other user can reach the socket at all.
    std::string dir = FreshDir("uid");
    chmod(dir.c_str(), 0777);
    int listener = -1;
    ASSERT_EQ(plat::EndpointListen(dir, "ep", &listener), 0);
    chmod((dir + "ep").c_str(), 0777);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setuid(65534) != 0) _exit(3);
        int fd = -1;
        // The listener runs as root: the other user refuses it.
        _exit(plat::EndpointConnect(dir, "ep", &fd) == -EPERM ? 0 : 1);
    }
    int client = -1;
    // The child's connection is refused on this side too.
    EXPECT_EQ(plat::EndpointAccept(listener, &client), -EPERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    plat::EndpointClose(listener);
}
