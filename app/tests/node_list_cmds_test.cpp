// Command 116 starts the process's one node-list fetch, and the list comes
// back to the web view as 134 over the real command channel.
#include "app/NodeListCmds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/HideWnd.h"
#include "kxLib/tests/kxTestDir.h"
#include "plat/clock.h"
#include "tests/peer/webPeer.h"

namespace {

constexpr uint32_t kMsgStop = 3045;

// tests/reference/nodelist_ref.py: this JSON enciphered under the node-list
// key, in Base64.
const char kJson[] = R"({"ret":0,"list":[{"id":7,"ip":"10.1.2.3","area":"hk","name":"\u9999\u6e2f"}]})";
const char kReply[] =
    "7n+K2oxCfDkDRA34h3uCsRNWsB4YQykPZWCfsM7Y3ZuH4Yl3wqHdYTsikD4dkV9z6yjuB1xd06pk8ZOC1k5QxrAnrqF113n8A2fMw/"
    "0=";

// A process's window in miniature: a loop on its own thread.
class Receiver {
public:
    bool Start(const char* name) {
        if (m_loop.Open() != 0 || !m_wnd.Create(name, &m_loop)) return false;
        m_thread = std::thread([this] {
            m_loop.Run([this](uint32_t msg, uintptr_t) {
                if (msg == kMsgRunCmdQueue) HideWndRunCmds();
                if (msg == kMsgStop) m_loop.Quit();
            });
        });
        return true;
    }
    ~Receiver() {
        if (m_thread.joinable()) {
            m_loop.Post(kMsgStop, 0);
            m_thread.join();
        }
        m_wnd.Destroy();
    }

private:
    plat::Loop m_loop;
    CHideWndBase m_wnd;
    std::thread m_thread;
};

// What arrived, under a lock, with a wait for a count.
class Arrivals {
public:
    void Add(std::string s) {
        std::lock_guard<std::mutex> l(m_lock);
        m_items.push_back(std::move(s));
        m_cv.notify_all();
    }
    bool WaitCount(size_t n, int ms) {
        std::unique_lock<std::mutex> l(m_lock);
        return m_cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return m_items.size() >= n; });
    }
    std::vector<std::string> Get() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_items;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<std::string> m_items;
};

NodeListConfig ConfigFor(const peer::WebServer& s, const KxTestDir& dir) {
    NodeListConfig c;
    c.strUrl =
        CKxStringW(("http://127.0.0.1:" + std::to_string(s.GetPort()) + "/index.php/get_nodes").c_str());
    c.strProductDir = CKxStringW(dir.path().c_str());
    c.strLogPlace = CKxStringW(dir.path().c_str());
    c.strFallbackProgram = CKxStringW((dir / "no-such-program").c_str());
    return c;
}

TEST(NodeListCmds, NoSecondFetchWhileOneRunsThenANewOne) {
    KxTestDir dir;
    std::mutex gateLock;
    std::condition_variable gateCv;
    bool open = false;
    peer::WebServer server;
    // Each request is held until the gate opens: the fetch is then known to run.
    server.SetRequestCallback([&](const std::string&) {
        std::unique_lock<std::mutex> l(gateLock);
        gateCv.wait(l, [&] { return open; });
    });
    peer::WebBehaviour b;
    b.reply = peer::ReplyWithLength(kReply);
    server.SetBehaviour(b);
    ASSERT_TRUE(server.Start());
    Arrivals page;
    NodeListConfig c = ConfigFor(server, dir);
    c.fnSendToPage = [&](int nCmd, const void* p, int n) {
        page.Add(std::to_string(nCmd) + ":" +
                 std::string(static_cast<const char*>(p), static_cast<size_t>(n)));
        return 1;
    };
    SetProcessNodeListConfigForTest(c);
    InstallNodeListCommands();

    EXPECT_TRUE(StartNodeListFetch());
    ASSERT_TRUE(server.WaitForRequests(1, 10000));
    // 116 through the table while the first fetch waits on the server.
    HideWndPostCmd(kCmdStartNodeListFetch, nullptr, nullptr);
    HideWndRunCmds();
    EXPECT_FALSE(StartNodeListFetch());
    {
        std::lock_guard<std::mutex> l(gateLock);
        open = true;
    }
    gateCv.notify_all();
    ASSERT_TRUE(WaitNodeListFetch(10000));
    EXPECT_EQ(server.GetRequests().size(), 1u);
    ASSERT_EQ(page.Get().size(), 1u);
    EXPECT_EQ(page.Get()[0], "134:" + std::string(kJson) + '\0');

    // Once it has ended, 116 fetches again.
    HideWndPostCmd(kCmdStartNodeListFetch, nullptr, nullptr);
    HideWndRunCmds();
    ASSERT_TRUE(page.WaitCount(2, 10000));
    EXPECT_TRUE(WaitNodeListFetch(10000));
    EXPECT_EQ(server.GetRequests().size(), 2u);
}

TEST(NodeListCmds, Command116OverTheChannelBrings134ToTheWebView) {
    KxTestDir dir;
    const std::string channel = dir / "run/";
    mkdir(channel.c_str(), 0700);
    HideWndSetChannel(channel, plat::kNoUid);
    peer::WebServer server;
    peer::WebBehaviour b;
    b.reply = peer::ReplyWithLength(kReply);
    server.SetBehaviour(b);
    ASSERT_TRUE(server.Start());
    SetProcessNodeListConfigForTest(ConfigFor(server, dir));  // no sender: the main window's SendToWeb

    Arrivals web;
    InstallNodeListCommands();
    HideWndSetCmd(134, [&](int32_t, CKxMemBuffer* p) {
        web.Add(p ? std::string(reinterpret_cast<char*>(p->GetCurPtr()), p->GetRemaining()) : "-");
    });
    Receiver mainWnd, webWnd;
    ASSERT_TRUE(mainWnd.Start(kChannelMain));
    ASSERT_TRUE(webWnd.Start(kChannelWeb));

    CHideWndPeer toMain(kChannelMain);
    EXPECT_EQ(toMain.Send(kCmdStartNodeListFetch, nullptr, 0), 1);
    ASSERT_TRUE(web.WaitCount(1, 10000));
    EXPECT_EQ(web.Get()[0], std::string(kJson) + '\0');
    EXPECT_TRUE(WaitNodeListFetch(10000));
}

}  // namespace
