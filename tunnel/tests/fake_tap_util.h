// The system under the adapter-mode device in tests: the fake tun (two packet
// queues per device) and an in-memory route table, with switches for a
// missing facility, a missing right and devices that cannot be opened.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "plat/route.h"
#include "tunnel/QelTapWindows.h"

class CFakeTapSystem : public ITapSystem {
public:
    // The first device's queues exist from the start, so that a test can
    // queue packets before the device opens.
    explicit CFakeTapSystem(plat::FakeRouteTable* pTable);
    ~CFakeTapSystem() override;

    int NodeState(const std::string&) override { return nNodeState.load(); }
    int MakeNode(const std::string&) override;
    bool HasNetAdmin() override { return bNetAdmin.load(); }
    int Open(const std::string& strPath, const std::string& strName, std::string* pName, int* pFd) override;
    void Close(int fd) override;
    int LinkIndex(const std::string& strName) override;
    int LinkMtu(const std::string& strName) override;
    int DisableIpv6(const std::string&) override {
        ++nIpv6Off;
        return 0;
    }
    std::string KernelRelease() override { return "6.1.0-18-test"; }

    // The network stack's side of the device opened last.
    int StackFd();
    int Index();
    // Ends the device opened last as if it broke: its next read sees the end.
    void BreakDevice();

    std::atomic<int> nNodeState{0};
    std::atomic<bool> bMakeNodeFixes{false};
    std::atomic<bool> bNetAdmin{true};
    std::atomic<int> nOpenError{0};   // nonzero: every Open fails with it
    std::atomic<int> nSendBuffer{0};  // nonzero: the device's send buffer
    std::atomic<int> nOpens{0};
    std::atomic<int> nMakeNode{0};
    std::atomic<int> nIpv6Off{0};
    std::atomic<int> nCloses{0};

private:
    plat::FakeRouteTable* m_pTable;
    std::mutex m_lock;
    int m_nNextDevice = -1;  // the queues ready for the next Open
    int m_nNextStack = -1;
    std::vector<int> m_vtStacks;
    std::string m_strName;
    int m_nIndex = 0;
};
