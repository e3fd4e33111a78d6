// Test doubles of plat/pktqueue.h: a packet queue the test feeds and whose
// verdicts it reads back, and an injector that records what it is given.
// Both are safe to use from the test's thread while the code under test
// runs on its own threads; every wait has a deadline.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "plat/pktqueue.h"

namespace plat::fake {

class FakePacketQueue final : public PacketQueue {
public:
    FakePacketQueue();
    ~FakePacketQueue() override;

    // ---- the test's side

    // Queues one packet (its id is given, counting from 1); fullLen 0 means
    // the whole packet was copied. Returns the id.
    uint32_t Push(const std::vector<uint8_t>& bytes, int family, uint32_t fullLen = 0);
    // The next Receive returns err (a negative errno) instead of packets.
    void PushError(int err);
    // Waits up to ms until n verdicts in all were given; all of them then.
    std::vector<PacketVerdict> WaitVerdicts(size_t n, int ms);
    std::vector<PacketVerdict> Verdicts();
    // How often SetVerdicts was called (one call per batch).
    size_t VerdictCalls();
    // Addresses SetLocalAddress was given, and what it returns (0 or -errno).
    std::vector<uint32_t> LocalAddresses();
    void SetLocalResult(int r);
    bool Closed();
    // Receive calls so far (a test waits for the reader to come round).
    size_t Receives();
    bool WaitReceives(size_t n, int ms);

    // ---- PacketQueue
    int Receive(int ms, int wakeFd, std::vector<QueuedPacket>* out) override;
    int SetVerdicts(const PacketVerdict* verdicts, size_t n) override;
    int SetLocalAddress(uint32_t local, std::string* error) override;
    void Close() override;
    uint64_t Lost() const override { return 0; }

private:
    struct Item {
        std::vector<uint8_t> bytes;
        int family = 0;
        uint32_t fullLen = 0;
        uint32_t id = 0;
        int err = 0;
    };
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_eventFd = -1;  // readable while items wait
    std::deque<Item> m_items;
    std::vector<Item> m_taken;  // the last batch: its bytes stay valid
    std::vector<PacketVerdict> m_verdicts;
    size_t m_verdictCalls = 0;
    std::vector<uint32_t> m_locals;
    int m_localResult = 0;
    bool m_closed = false;
    size_t m_receives = 0;
    uint32_t m_nextId = 1;
};

class FakePacketInjector final : public PacketInjector {
public:
    // Every packet given to Send, in order.
    std::vector<std::vector<uint8_t>> Sent();
    bool WaitSent(size_t n, int ms);
    // Send fails with r (a negative errno) while set; 0 sends.
    void SetResult(int r);
    void SetMarked(bool b) { m_marked = b; }

    int Send(const InjectPacket* packets, size_t n) override;
    bool Marked() const override { return m_marked; }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::vector<uint8_t>> m_sent;
    int m_result = 0;
    bool m_marked = true;
};

}  // namespace plat::fake
