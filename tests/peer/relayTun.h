// The test relay server's tun mode: a tun device of the server's own that
// stands for the network behind the relay. Every tunnel packet the server
// receives is queued for a writer thread, which writes it into the device
// (the kernel forwards it in that write, away from the connection's thread;
// a full queue drops the packet, as a router would); a reader thread sends
// each packet the
// device gives to the session that sent a packet last (until one has sent,
// the packet is dropped), so the relay's host routes and forwards the
// client's traffic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer/relayPeer.h"

namespace peer {

class RelayTun {
public:
    RelayTun() = default;
    ~RelayTun();  // Stop
    RelayTun(const RelayTun&) = delete;
    RelayTun& operator=(const RelayTun&) = delete;

    // Opens the device `name` with local address local and point-to-point
    // peer `peer` (dotted texts), sets it up. 0 or -errno.
    int Open(const std::string& name, const std::string& local, const std::string& peer);
    // Makes cfg hand received packets to the device (kCallback) and notes
    // each login's session; call before the server starts.
    void Configure(RelayConfig* cfg);
    // Starts the writer and the reader, which sends into sessions of store.
    void Start(std::shared_ptr<RelaySessionStore> store);
    void Stop();

    uint64_t PacketsIn() const { return m_nIn.load(); }    // written into the device
    uint64_t PacketsOut() const { return m_nOut.load(); }  // read and sent to a session

private:
    // Packets waiting for the writer at most.
    static constexpr size_t kMaxQueued = 4096;

    void Run();
    void RunWriter();
    std::string Session();

    int m_fd = -1;
    int m_nWake = -1;
    std::shared_ptr<RelaySessionStore> m_store;
    std::thread m_thread;
    std::mutex m_lock;
    std::string m_strSession;
    // The writer's queue, and spent buffers for reuse, under m_lockQueue.
    std::thread m_writer;
    std::mutex m_lockQueue;
    std::condition_variable m_cvQueue;
    std::vector<std::vector<uint8_t>> m_vtQueue;
    std::vector<std::vector<uint8_t>> m_vtSpare;
    bool m_bStop = false;
    std::atomic<uint64_t> m_nIn{0};
    std::atomic<uint64_t> m_nOut{0};
};

}  // namespace peer
