// Downloads through the node connection manager from the test node server:
// a whole file arrives pack by pack and is kept under its hash; a pack the
// server spoils makes the download start again, twice, then fail; packs the
// server stops answering are asked again by the tick after 3000 ms.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "kxLib/kxCodec.h"
#include "kxLib/kxIocp.h"
#include "kxLib/kxIocpTcp.h"
#include "kxLib/tests/kxTestDir.h"
#include "proto/proSession.h"
#include "service/DownShaFile.h"
#include "service/NodeConnectionS.h"
#include "tests/peer/nodePeer.h"

namespace {

std::string Bytes(size_t n) {
    std::mt19937 rng(static_cast<unsigned>(n));
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

std::string Sha(const std::string& s) {
    return std::string(KxWideToUtf8(Sha256Hex(s.data(), s.size()).c_str()).c_str());
}

template <class F>
bool WaitUntil(F f, int ms = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The link of a given manager, as the main process's is of its own.
class Link : public IDownLink {
public:
    explicit Link(CNodeConnectionS* p) : m_p(p) {}
    int64_t Now() override { return m_p->Now(); }
    bool SendDownRequest(const NodePairs& pairs) override {
        return m_p->SendStreamToDb(kDownloadCmd, 0, 1, pairs, nullptr, 0);
    }

private:
    CNodeConnectionS* m_p;
};

class DownNodeTest : public testing::Test {
protected:
    void SetUp() override {
        PRO_SetDefaultClientType(1);
        PRO_SetDefaultLang("en");
        ASSERT_EQ(1, CKxIocp::GetInstance()->Create(3));
        setenv("VELMIO_HOME", dir.path().c_str(), 1);
        mgr = new CNodeConnectionS();
        mgr->SetClock([this] { return clock.load(); });
        mgr->SetPageSender([this](int nCmd, const void* p, int n) {
            if (nCmd == kPageCmdDbState && n >= 12 && static_cast<const uint8_t*>(p)[8] == 1) ready = true;
            if (nCmd == kPageCmdDownState) ++states;
        });
        link = std::make_unique<Link>(mgr);
        table = std::make_unique<CDownShaFileS>(dir.path(), link.get(), [this](int nCmd, const void*, int) {
            if (nCmd == kPageCmdDownState) ++states;
        });
        mgr->SetDownloads(table.get());
        ASSERT_EQ(0, server.Start());
        const std::string addr = server.Address();
        const size_t colon = addr.find(':');
        mgr->SetDbNode(("ip:" + addr.substr(0, colon) + " port:" + addr.substr(colon + 1) +
                        " id:1 key:k area:a type:t end.")
                           .c_str());
        ASSERT_TRUE(WaitUntil([&] { return ready.load(); }));
    }
    void TearDown() override {
        mgr->SetDownloads(nullptr);
        mgr->Shutdown();
        server.Stop();
        WaitUntil([] { return CKxCheckNewCount<CKxIocpTcp>::GetLiveCount() == 0; });
        delete mgr;
        unsetenv("VELMIO_HOME");
    }

    KxTestDir dir;
    std::atomic<int64_t> clock{1000000};
    std::atomic<bool> ready{false};
    std::atomic<int> states{0};
    peer::NodeServer server;
    CNodeConnectionS* mgr = nullptr;
    std::unique_ptr<Link> link;
    std::unique_ptr<CDownShaFileS> table;
};

TEST_F(DownNodeTest, WholeFileArrivesEachPackAskedOnce) {
    const std::string file = Bytes((1 << 20) + 1);
    const std::string hash = Sha(file);
    server.AddFile(hash, file);
    auto d = table->GetDownFile(hash, static_cast<int64_t>(file.size()));
    ASSERT_TRUE(d);
    d->CheckDownFile();
    // 129 follows the rename.
    ASSERT_TRUE(WaitUntil([&] { return d->IsDone() && states.load() == 1; }));
    EXPECT_TRUE(ReadText(dir / hash) == file);
    const auto asked = server.PackRequests();
    EXPECT_EQ(asked.size(), 257u);
    for (const auto& [seek, n] : asked) EXPECT_EQ(n, 1) << seek;
}

TEST_F(DownNodeTest, SpoiledPackRestartsTwiceThenFails) {
    const std::string file = Bytes(5 * 4096);
    const std::string hash = Sha(file);
    server.AddFile(hash, file);
    peer::NodeBehaviour b;
    b.llCorruptSeek = 3 * 4096;
    server.SetBehaviour(b);
    auto d = table->GetDownFile(hash, static_cast<int64_t>(file.size()));
    d->CheckDownFile();
    ASSERT_TRUE(WaitUntil([&] { return d->IsFailed(); }));
    EXPECT_EQ(server.PackRequests()[3 * 4096], 3);
    EXPECT_EQ(ReadText(dir / hash), "<missing>");
    EXPECT_EQ(states.load(), 0);
}

TEST_F(DownNodeTest, UnansweredPacksAreAskedByTheTickAfter3000ms) {
    const std::string file = Bytes(30 * 4096);
    const std::string hash = Sha(file);
    server.AddFile(hash, file);
    peer::NodeBehaviour b;
    b.nStopAfterPacks = 5;
    server.SetBehaviour(b);
    auto d = table->GetDownFile(hash, static_cast<int64_t>(file.size()));
    d->CheckDownFile();
    // 5 answered, each freeing a slot: 25 asked, 20 of them waiting. The
    // packs asked after a write may overtake the last of the first 20, so
    // which 5 were answered varies; pack 19 is never among them.
    ASSERT_TRUE(WaitUntil([&] { return server.PackRequests().size() == 25; }));
    server.SetBehaviour(peer::NodeBehaviour());
    clock += 3000;
    mgr->OnTimeOut(clock.load());
    EXPECT_EQ(server.PackRequests()[19 * 4096], 1);  // not yet
    clock += 1;
    mgr->OnTimeOut(clock.load());
    ASSERT_TRUE(WaitUntil([&] { return d->IsDone(); }));
    EXPECT_EQ(server.PackRequests()[19 * 4096], 2);
    EXPECT_TRUE(ReadText(dir / hash) == file);
}

}  // namespace
