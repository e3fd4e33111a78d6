// CNodeConnection: one connection of the main process to a node server.
//
// It speaks the service protocol in command mode only and knows three node
// commands: 4 (database command), 5 (speed test) and 6 (stream: a database
// command with a block of data). Every string of a node command is a u16
// length, or 0xFFFF and a u32 length for 65535 bytes or more, then the
// bytes.
//
//   4 to the node     u32 0 | u8 pair count | name | pairs (key, value)
//   4 from the node   u32 | name | u8 pair count | pairs
//   5 to the node     u8 10 | u32 random 0..32767
//   5 from the node   u8 flag | with flag 10: four u32 speed values
//   6 to the node     u32 0 | u8 flag | name | u8 count | pairs | u32 n | n bytes
//   6 from the node   u32 | name | u8 | u8 count | pairs | u32 n | n bytes
//
// A fresh connection sends a probe at its connect and a second one at the
// first reply, and reports min(first, second) to its manager; every later
// probe reports min(its own time, the first one's). A reply that comes with
// no probe outstanding is ignored.
//
// Answers go to the page through the manager's page sender: 4 as record
// 119 (name, then key and value of every pair, no count), 6 as record 120
// (name, u32 pair count, pairs, u32 data length, data). Pairs keep their
// first-arrival order; a repeated key's value is replaced in place. A
// stream whose length claims more than the payload holds carries no data.
// The readiness reply ("user_client_download_qrcode" whose "json" has
// "context" "81709394") goes to the manager instead, and "user_download"
// packs go to the downloads.
//
// Receive handlers run on engine workers; the senders also run on the main
// thread, each frame built under the connection's own lock. The manager is
// called without that lock held (the manager's lock comes first): an error
// of a send made under the lock is reported once the lock is left.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "kxLib/kxString.h"
#include "service/ProtoTcpNode.h"

class CNodeConnectionS;

// Key and value pairs of a node command, in order.
using NodePairs = std::vector<std::pair<CKxStringA, CKxStringA>>;

// The downloads' side of "user_download" packs.
class INodeDownloads {
public:
    virtual ~INodeDownloads() = default;
    // A pack of the download of hash (64 characters): the bytes that start
    // at seek as the node gave it (the downloads check it). Worker thread.
    virtual void OnPack(const CKxStringA& strHash, int64_t llSeek, const void* pData, int nLen) = 0;
    // The housekeeping of the manager's tick.
    virtual void CheckAll() = 0;
};

inline constexpr uint8_t kNodeCmdDb = 4;
inline constexpr uint8_t kNodeCmdSpeed = 5;
inline constexpr uint8_t kNodeCmdStream = 6;
// Records to the page.
inline constexpr int kPageCmdDbAnswer = 119;
inline constexpr int kPageCmdStreamAnswer = 120;
// The speed reply flag that carries the four values.
inline constexpr uint8_t kSpeedFlagValues = 10;
// The readiness probe and its context.
inline constexpr char kQrcodeCmd[] = "user_client_download_qrcode";
inline constexpr char kQrcodeContext[] = "81709394";
inline constexpr char kDownloadCmd[] = "user_download";
// Most pairs a node command carries (the count is a byte).
inline constexpr int kNodeMaxPairs = 255;

// Bytes of one string field: 2 + n, or 6 + n from 65535.
inline int64_t NodeStringSize(int64_t n) {
    return n < 0xFFFF ? 2 + n : 6 + n;
}

// The records of the page, built from a parsed answer.
CKxStringA BuildDbAnswerRecord(const CKxStringA& strName, const NodePairs& pairs);
CKxStringA BuildStreamAnswerRecord(const CKxStringA& strName, const NodePairs& pairs, const void* pData,
                                   uint32_t nLen);
// Adds a pair, or replaces the value of the same key where it stands.
void PutNodePair(NodePairs& pairs, const CKxStringA& strKey, const CKxStringA& strValue);

// Reads one string of the node form from p..pEnd, moving p; false when the
// bytes end first (p then stays).
bool ReadNodeString(const uint8_t*& p, const uint8_t* pEnd, CKxStringA& str);

class CNodeConnection : public CProtoTcpNode {
public:
    // A connection of pManager (not owned; outlives its connections).
    explicit CNodeConnection(CNodeConnectionS* pManager);
    ~CNodeConnection() override;

    using CProtoTcpNode::Connect;
    // Stores the address text (host ":" port), counts the host in the
    // manager (which adds its host route) and starts the connect from any
    // local address. The connect's start result.
    bool Connect(const CKxStringA& strAddress);

    int OnConnect() override;
    void OnError() override;
    void OnCmd(uint8_t nCmd, BUF* pPayload) override;

    // Command 5; the send time is taken before the probe goes out.
    bool SendSpeedTest();
    // Command 4 / 6, each frame under the connection's lock. False when
    // closed, and for more than 255 pairs (logged, nothing sent).
    bool SendDbCmd(const char* pszName, uint32_t nId, const NodePairs& pairs);
    bool SendStreamCmd(const char* pszName, uint32_t nId, uint8_t nFlag, const NodePairs& pairs,
                       const void* pData, int nLen);
    // The readiness probe.
    bool SendQrcodeRequest();
    // A page request: a name, then key and value strings until the bytes end
    // or a key is empty (dropped with its value), sent as command 4.
    bool SendCachedRequest(const void* pData, int nLen);

    // Forgets what the earlier socket measured (delay, answered flag, probe
    // state), before the object connects again.
    void ResetMeasure();

    const CKxStringA& GetAddress() const { return m_strAddress; }
    int GetDelay() const { return m_nDelay.load(); }
    bool HasAnswered() const { return m_nAnswered.load() != 0; }
    int64_t GetPingTime() const { return m_llPingTime.load(); }
    bool IsProbeOut() const { return m_bProbeOut.load(); }
    int GetPingFirst() const { return m_nPingFirst.load(); }
    // The four values of the last speed reply with flag 10.
    void GetSpeedValues(uint32_t v[4]) const;

private:
    void OnCmdDb(BUF* pPayload);
    void OnCmdSpeed(BUF* pPayload);
    void OnCmdStream(BUF* pPayload);
    void ReadPairs(BUF* pPayload, int nCount, NodePairs& pairs, const char* pszLog);
    bool IsReadinessReply(const CKxStringA& strName, const NodePairs& pairs) const;
    bool SendFrame(uint8_t nCmd, const char* pszName, uint32_t nId, const uint8_t* pFlag,
                   const NodePairs& pairs, const void* pData, int nLen);
    bool BuildFrame(uint8_t nCmd, const char* pszName, int64_t nName, int64_t llTotal, uint32_t nId,
                    const uint8_t* pFlag, const NodePairs& pairs, const void* pData, int nLen);
    bool PackString(const char* p, int64_t n);
    void ReportDeferredError();
    class CSendScope;

    CNodeConnectionS* m_pManager;
    std::atomic<int64_t> m_llPingTime{0};
    std::atomic<int> m_nDelay{-1};
    std::atomic<int> m_nPingFirst{-1};
    CKxStringA m_strAddress;
    std::atomic<bool> m_bRegistered{false};
    std::atomic<uint32_t> m_nSpeed[4] = {0, 0, 0, 0};
    std::atomic<uint32_t> m_nAnswered{0};
    std::atomic<bool> m_bProbeOut{false};
    std::atomic<bool> m_bErrorDeferred{false};
};
