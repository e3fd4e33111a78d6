// CVpnConnection: one TCP connection of the tunnel process to a relay node.
//
// It carries the login or session command and its answer in command mode,
// then tunnel packets and VPN control frames in data mode. It measures the
// relay's delay with the four-step test of VpnRelayProto.h, watches its own
// progress on the relay timer and reports each failure once, with its error
// type, to its relay set (CVpnConnectionS), which scores the node.
//
// Watchdog (CheckTimeOut, with the time of the tick):
//   connecting          4001 ms after the connect started: fails
//                       (CONNECT_ERROR_TYPE_CONNECT_FALSE)
//   waiting for answer  4001 ms without traffic: CONNECT_ERROR_TYPE_RESPOND_ERROR
//   answered            an own delay test is sent once no command came for
//                       IntervalCheckDelayMs (and never within 20000 ms of the
//                       last command); unanswered beyond min(2 x time_out,
//                       10000) ms: CONNECT_ERROR_TYPE_PING_ERROR
// A finished test whose two delays both exceed time_out is reported as
// CONNECT_ERROR_TYPE_PING_MINI or _PING_MAX; the connection stays open. Every
// other failure closes the connection and takes it out of the set.
//
// Receive handlers run on engine workers; CheckTimeOut on the timer thread.
// The test fields are single atomic words.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "kxLib/kxRef.h"
#include "service/ProtoTcpNode.h"
#include "tunnel/NodeRecord.h"

class CVpnConnectionS;

class CVpnConnection : public CProtoTcpNode {
public:
    // An own test outstanding this long (ms), or more than this many buffers
    // queued or in flight, makes the connection busy.
    static constexpr int64_t kBusyTestMs = 6001;
    static constexpr size_t kBusyBuffers = 10;
    // A connect, or a command without its answer, failing after this long (ms).
    static constexpr int64_t kAnswerTimeoutMs = 4001;
    // Least time between own delay tests (ms), and the longest wait for one.
    static constexpr int64_t kTestMinIntervalMs = 20000;
    static constexpr int64_t kTestMaxWaitMs = 10000;

    // A connection of pSet (not owned; outlives every connection) to pNode
    // (owned by the tunnel core).
    CVpnConnection(CVpnConnectionS* pSet, CNodeRecord* pNode);
    ~CVpnConnection() override;

    void CloseSocket() override;
    bool OnRecv(CKxMemBuffer* pBuffer) override;
    int OnConnect() override;
    // Closes, leaves the set and, unless reported already, reports the
    // failure (CONNECT_FALSE while the connect was pending, else DISCONNECT).
    void OnError() override;
    void OnCmd(uint8_t nCmd, BUF* pPayload) override;
    bool OnVpn(uint8_t nType, CKxMemBuffer* pBlock) override;
    void OnVpnDataList(std::list<CKxMemBuffer*>& listBlocks) override;

    // Holds the host route of the relay's address, then connects.
    bool Connect(const sockaddr_in& addrRemote, uint32_t nLocalIp);

    // The watchdog at time llNow (ms); see the top of this file.
    void CheckTimeOut(int64_t llNow);
    // Sends an own delay test when 20000 ms have passed since the last command.
    void CheckSendCheckDelay(int64_t llNow);
    // A VPN frame, counted up (payload + 8) here and in the set when it went out.
    bool SendVpnData(uint8_t nType, const void* pData, int nLen, bool bLock);
    // Congested: an own test outstanding kBusyTestMs or more at llNow, or more
    // than kBusyBuffers buffers queued or in flight.
    bool IsBusy(int64_t llNow);

    CNodeRecord* GetNode() const { return m_pNode; }
    void SetLoginConnection(bool b) { m_bLogin = b; }
    bool IsLoginConnection() const { return m_bLogin; }
    uint64_t GetBytesDown() const { return m_llBytesDown.load(); }
    uint64_t GetBytesUp() const { return m_llBytesUp.load(); }
    // time(0) of the outstanding own test; 0 when none.
    uint32_t GetTestStamp() const { return m_nTestStamp.load(); }
    int64_t GetLastCmdTime() const { return m_llLastCmdTime.load(); }

private:
    // A delay-test frame (five u32) that arrived at llNow.
    void OnControl(const uint32_t v[5], int64_t llNow);
    // Reports a failure once: false when one was reported already.
    bool ReportError(uint32_t nType, int64_t llNow);
    void DisplayName(char* out, size_t n) const;

    CVpnConnectionS* m_pSet;
    std::atomic<int64_t> m_llLastCmdTime{0};
    std::atomic<int64_t> m_llTestSendTime{0};
    std::atomic<int64_t> m_llTestTime{0};
    std::atomic<uint32_t> m_nTestStamp{0};
    std::atomic<uint64_t> m_llBytesDown{0};
    std::atomic<uint64_t> m_llBytesUp{0};
    // Seconds since 2000-01-01 at creation; 0 once a failure was reported.
    std::atomic<uint32_t> m_nCreated{0};
    CNodeRecord* m_pNode;
    CKxAutoReleaseT<CKxRef> m_routeHost;
    std::atomic<bool> m_bLogin{false};
};

// Seconds since 2000-01-01 of a time on the library clock (ms, NowMs).
uint32_t VpnSeconds2000(int64_t llMs);
