// The command channel between two processes: one command and its 8088, and
// a command answered by a command through both processes' loops.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "app/HideWnd.h"
#include "plat/loop.h"

namespace {

constexpr int32_t kCmdOneWay = 120;
constexpr int32_t kCmdAsk = 121;
constexpr int32_t kCmdReply = 122;
constexpr uint32_t kMsgEnd = 3044;

std::string Folder() {
    static std::string folder = [] {
        std::string f = "/tmp/velmio-bench-" + std::to_string(getpid()) + "/";
        mkdir(f.c_str(), 0700);
        return f;
    }();
    return folder;
}

// A process of its own whose window "bench-rx" takes kCmdOneWay and answers
// kCmdAsk with kCmdReply to "bench-tx".
pid_t StartReceiver() {
    const std::string folder = Folder();
    pid_t pid = fork();
    if (pid != 0) return pid;
    HideWndSetChannel(folder, plat::kNoUid);
    CHideWndPeer back("bench-tx");
    HideWndSetCmd(kCmdAsk, [&back](int32_t, CKxMemBuffer* p) {
        back.Send(kCmdReply, p ? p->GetCurPtr() : nullptr, p ? p->GetRemaining() : 0);
    });
    plat::Loop loop;
    CHideWndBase wnd;
    if (loop.Open() != 0 || !wnd.Create("bench-rx", &loop)) _exit(1);
    loop.Run([](uint32_t msg, uintptr_t) {
        if (msg == kMsgRunCmdQueue) HideWndRunCmds();
    });
    _exit(0);
}

void StopReceiver(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

void WaitReady(CHideWndPeer& peer) {
    for (int i = 0; i < 500 && peer.Send(kCmdOneWay, nullptr, 0) != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void BM_CommandAndAnswer(benchmark::State& state) {
    const pid_t rx = StartReceiver();
    HideWndSetChannel(Folder(), plat::kNoUid);
    CHideWndPeer peer("bench-rx");
    WaitReady(peer);
    std::string data(static_cast<size_t>(state.range(0)), 'd');
    for (auto _ : state) {
        if (peer.Send(kCmdOneWay, data.data(), static_cast<int32_t>(data.size())) != 1) {
            state.SkipWithError("no 8088");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    StopReceiver(rx);
}
BENCHMARK(BM_CommandAndAnswer)->Arg(0)->Arg(1024)->Arg(256 * 1024)->UseRealTime();

void BM_CommandAnsweredByACommand(benchmark::State& state) {
    const pid_t rx = StartReceiver();
    HideWndSetChannel(Folder(), plat::kNoUid);
    std::mutex m;
    std::condition_variable cv;
    uint64_t nReplies = 0;
    HideWndSetCmd(kCmdReply, [&](int32_t, CKxMemBuffer*) {
        std::lock_guard<std::mutex> lock(m);
        ++nReplies;
        cv.notify_all();
    });
    plat::Loop loop;
    CHideWndBase wnd;
    if (loop.Open() != 0 || !wnd.Create("bench-tx", &loop)) {
        state.SkipWithError("no window");
        StopReceiver(rx);
        return;
    }
    std::thread th([&] {
        loop.Run([&](uint32_t msg, uintptr_t) {
            if (msg == kMsgRunCmdQueue) HideWndRunCmds();
            if (msg == kMsgEnd) loop.Quit();
        });
    });
    CHideWndPeer peer("bench-rx");
    WaitReady(peer);
    uint64_t nAsked = 0;
    for (auto _ : state) {
        peer.Send(kCmdAsk, "ping", 4);
        ++nAsked;
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return nReplies >= nAsked; })) {
            state.SkipWithError("no reply");
            break;
        }
    }
    loop.Post(kMsgEnd, 0);
    th.join();
    wnd.Destroy();
    StopReceiver(rx);
}
BENCHMARK(BM_CommandAnsweredByACommand)->UseRealTime();

}  // namespace
