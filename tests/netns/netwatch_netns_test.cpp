// The address watcher against a real kernel, in a network namespace of this
// test process's own:
//
//   +---------------- namespace (unshare, this process only) ----------------+
//   |  lo  127.0.0.1/8, up                                                   |
//   |      + 10.201.0.N/32  added while the watcher is in its quiet period   |
//   |      + 10.201.1.1/32  added after it                                   |
//   +------------------------------------------------------------------------+
//
// The namespace ends with the process, so nothing is left behind, also after
// a failure. Skips only without the rights.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "kxLib/kxNetwordChange.h"
#include "tests/netns/netns_util.h"

namespace {

class CCountingWatcher : public CKxNetwordChange {
public:
    std::atomic<int> nChanges{0};

protected:
    void OnIpChange() override { ++nChanges; }
};

using netns::Ip;

bool WaitFor(const std::function<bool()>& pred, int ms) {
    for (int waited = 0; !pred(); waited += 10) {
        if (waited >= ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

TEST(NetwordChangeNetns, AddressChangesAfterTheQuietPeriodOnly) {
    VELMIO_NETNS_OR_SKIP();

    std::atomic<int64_t> llClock{100000};
    CCountingWatcher watcher;
    watcher.SetClock([&] { return llClock.load(); });
    ASSERT_TRUE(watcher.Start());

    // Within the quiet period: seen, not passed on. Addresses are added until
    // the watcher's socket has seen one (it may still be opening).
    int n = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            if (watcher.GetSeenCount() > 0) return true;
            Ip({"addr", "add", "10.201.0." + std::to_string(++n) + "/32", "dev", "lo"});
            return WaitFor([&] { return watcher.GetSeenCount() > 0; }, 200);
        },
        10000));
    EXPECT_EQ(watcher.nChanges.load(), 0);

    // Six seconds on: the next address reaches OnIpChange.
    llClock += 6000;
    const int seen = watcher.GetSeenCount();
    ASSERT_EQ(Ip({"addr", "add", "10.201.1.1/32", "dev", "lo"}), 0);
    ASSERT_TRUE(WaitFor([&] { return watcher.nChanges.load() >= 1; }, 10000));
    EXPECT_GT(watcher.GetSeenCount(), seen);
    // An IPv6 address is no IPv4 change.
    const int changes = watcher.nChanges.load();
    Ip({"-6", "addr", "add", "fd00:201::1/128", "dev", "lo"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(watcher.nChanges.load(), changes);

    // Stop wakes the thread, which ends at once.
    watcher.Stop();
    EXPECT_TRUE(watcher.WaitOrTerminate(2000));
    EXPECT_EQ(watcher.GetResult(), 0);
}
