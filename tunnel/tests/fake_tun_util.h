// A tunnel device over the fake tun (two packet queues): it reads into pool
// buffers with the device's room, hands them over with DeliverTun (reusing a
// refused buffer), calls OnProcessTun whenever nothing more waits, and runs
// the writer. The test holds the stack side (StackFd).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "tunnel/QelTun.h"

class CFakeTunDevice : public CQelTun {
public:
    CFakeTunDevice();
    ~CFakeTunDevice() override;

    void OnWriteTun() override;
    void CloseTun() override;
    void OnClient() override;
    void OnIpChange() override { ++nIpChanges; }
    void SetIpConfig(uint32_t nLocal, uint32_t nPeer) override;
    void SetDhcpDNS(uint32_t nDns1, uint32_t nDns2) override;

    int StackFd() const { return m_nStack; }
    // The stack's side: one packet into the device, one out of it (-1 on
    // time-out).
    bool StackSend(const std::vector<uint8_t>& packet);
    std::vector<uint8_t> StackRecv(int nMs, bool* pbGot = nullptr);

    std::atomic<int> nIpChanges{0};
    std::atomic<int> nSetIpConfig{0};
    std::atomic<int> nSetDns{0};

private:
    int m_nDevice = -1;
    int m_nStack = -1;
    int m_nWake = -1;
};

// A reader that keeps every packet (or refuses them all) and counts the calls.
class CRecordingReader : public CTunDataReadInterface {
public:
    int OnReadTun(CKxMemBuffer* pMem) override;
    void OnProcessTun() override { ++nProcess; }
    ~CRecordingReader() override;

    std::atomic<bool> bKeep{true};
    std::atomic<int> nProcess{0};
    std::atomic<int> nRefused{0};
    std::vector<std::vector<uint8_t>> Packets();
    // Room before the position and after the end of each buffer seen.
    std::vector<std::pair<int, int>> Rooms();

private:
    CKxSingleLock m_lock;
    std::vector<CKxMemBuffer*> m_vtKept;
    std::vector<std::vector<uint8_t>> m_vtPackets;
    std::vector<std::pair<int, int>> m_vtRooms;
};
