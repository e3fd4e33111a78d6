// The test relay server's tun mode: a tun device of the server's own that
// stands for the network behind the relay. Every tunnel packet the server
// receives is written into the device; a reader thread sends each packet the
// device gives to the session that sent a packet last (until one has sent,
// the packet is dropped), so the relay's host routes and forwards the
// client's traffic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
    // Starts the reader, which sends into sessions of store.
    void Start(std::shared_ptr<RelaySessionStore> store);
    void Stop();

    uint64_t PacketsIn() const { return m_nIn.load(); }    // written into the device
    uint64_t PacketsOut() const { return m_nOut.load(); }  // read and sent to a session

private:
    void Run();
    std::string Session();

    int m_fd = -1;
    int m_nWake = -1;
    std::shared_ptr<RelaySessionStore> m_store;
    std::thread m_thread;
    std::mutex m_lock;
    std::string m_strSession;
    std::atomic<uint64_t> m_nIn{0};
    std::atomic<uint64_t> m_nOut{0};
};

}  // namespace peer
