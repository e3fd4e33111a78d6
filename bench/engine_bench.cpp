// Throughput of the protocol connection in data mode: 1400-byte VPN frames,
// enciphered, from one CProtoTcpNode to another over loopback through the
// completion engine, beside a plain blocking TCP socket pair moving the same
// bytes in 1400-byte writes (the ceiling). Bytes and frames per second are
// reported for both; their ratio is the engine's share of the ceiling.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "kxLib/kxIocp.h"
#include "kxLib/kxMemPool.h"
#include "plat/socket.h"
#include "service/ProtoTcpNode.h"

namespace {

constexpr int kFrameBytes = 1400;
constexpr int kFramesPerRound = 2000;
constexpr uint8_t kCmdHello = 1, kCmdSwitch = 3;

int ListenLoopback(sockaddr_in* addr) {
    int fd = -1;
    plat::OpenSocket(AF_INET, SOCK_STREAM, 0, &fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    plat::Bind(fd, a);
    plat::Listen(fd, 8);
    plat::LocalAddress(fd, addr);
    return fd;
}

// Switches to data mode on the other side's command and counts the frames
// that reach it.
class CBenchNode : public CProtoTcpNode {
public:
    void OnCmd(uint8_t nCmd, BUF*) override {
        if (nCmd == kCmdHello) {  // the server: answer, then take VPN frames
            SendCmd(kCmdSwitch, "go", 2, true);
            SetCmdRecv(0, 0);
        } else if (nCmd == kCmdSwitch) {  // the client
            SetCmdRecv(0, 0);
        }
        Notify();
    }
    void OnVpnDataList(std::list<CKxMemBuffer*>& list) override {
        uint64_t n = 0;
        for (CKxMemBuffer* p : list) n += static_cast<uint64_t>(p->GetRemaining());
        m_nBytes += n;
        m_nFrames += list.size();
        CProtoTcpNode::OnVpnDataList(list);
        Notify();
    }
    void WaitFrames(uint64_t n) {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [&] { return m_nFrames.load() >= n; });
    }
    void WaitDataMode() {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [&] { return !IsCmdRecv(); });
    }
    std::atomic<uint64_t> m_nFrames{0}, m_nBytes{0};

private:
    void Notify() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_changed.notify_all();
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
};

void BM_ProtoNodeVpnFrames(benchmark::State& state) {
    CKxIocp::GetInstance()->Create(3);
    PRO_SetDefaultClientType(1);
    sockaddr_in addr{};
    int listener = ListenLoopback(&addr);
    CKxAutoReleaseT<CBenchNode> client(new CBenchNode), server(new CBenchNode);
    client->Connect(addr, 0);
    int accepted = -1;
    plat::Accept(listener, &accepted, nullptr);
    server->AttachSocket(accepted);
    client->SendCmd(kCmdHello, "hi", 2, true);
    client->WaitDataMode();
    server->WaitDataMode();

    const std::string frame(kFrameBytes, 'p');
    uint64_t target = 0;
    for (auto _ : state) {
        for (int i = 0; i < kFramesPerRound; ++i) client->SendVpn(6, frame.data(), kFrameBytes, true);
        target += kFramesPerRound;
        server->WaitFrames(target);
    }
    state.SetBytesProcessed(static_cast<int64_t>(server->m_nBytes.load()));
    state.SetItemsProcessed(static_cast<int64_t>(server->m_nFrames.load()));
    client->CloseSocket();
    server->CloseSocket();
    ::close(listener);
}
BENCHMARK(BM_ProtoNodeVpnFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes through a plain blocking socket pair, with TCP_NODELAY like
// the engine's connections.
void BM_PlainTcpSocketPair(benchmark::State& state) {
    sockaddr_in addr{};
    int listener = ListenLoopback(&addr);
    int writer = -1, reader = -1;
    plat::OpenSocket(AF_INET, SOCK_STREAM, 0, &writer);
    plat::Connect(writer, addr);
    plat::Accept(listener, &reader, nullptr);
    plat::SetIntOption(writer, IPPROTO_TCP, TCP_NODELAY, 1);
    const std::string frame(kFrameBytes, 'p');
    const size_t round = static_cast<size_t>(kFrameBytes) * kFramesPerRound;
    int64_t frames = 0;
    for (auto _ : state) {
        std::thread w([&] {
            for (int i = 0; i < kFramesPerRound; ++i) plat::Send(writer, frame.data(), frame.size(), false);
        });
        char buf[65536];
        for (size_t got = 0; got < round;) {
            long r = plat::Recv(reader, buf, sizeof(buf), false);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        w.join();
        frames += kFramesPerRound;
    }
    state.SetBytesProcessed(frames * kFrameBytes);
    state.SetItemsProcessed(frames);
    ::close(writer);
    ::close(reader);
    ::close(listener);
}
BENCHMARK(BM_PlainTcpSocketPair)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
