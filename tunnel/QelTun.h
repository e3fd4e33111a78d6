// The tunnel device base: what every tunnel device shares.
//
// A device runs a device thread (open, configure, read loop: OnClient) and a
// writer thread (OnWriteTun) with its write queue, holds the addresses the
// relay's login answer assigned, and hands every packet it reads to its
// reader (the tunnel core) through CTunDataReadInterface.
//
// Packet buffers handed to the reader come from the buffer pool and leave
// kTunHeadRoom bytes before the packet's position and at least kTunTailRoom
// after its end, so the reader frames the packet in place: a 5-byte header
// before it, a 4-byte sequence number after it.
//
// Addresses are IPv4 in network byte order.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxThread.h"

// Room a device leaves before a packet's position, and at least after its end.
inline constexpr int kTunHeadRoom = 16;
inline constexpr int kTunTailRoom = 4;
// The largest packet a device reads.
inline constexpr int kTunMaxPacket = 65535;

class CTunDataReadInterface {
public:
    virtual ~CTunDataReadInterface() = default;
    // One packet read from the device: the bytes from the buffer's position
    // to its end. Nonzero when the reader keeps the buffer (it owns it then),
    // 0 when the device keeps and reuses it. Runs on the device thread.
    virtual int OnReadTun(CKxMemBuffer* pMem) = 0;
    // The device has nothing more to give for the moment: process what has
    // been queued. Runs on the device thread.
    virtual void OnProcessTun() {}
};

class CQelTun : public CKxThreadQuit, public CKxSingleLock {
public:
    CQelTun();
    // Frees what is still queued; it does not stop the threads (the owner
    // calls CloseTun first).
    virtual ~CQelTun();
    CQelTun(const CQelTun&) = delete;
    CQelTun& operator=(const CQelTun&) = delete;

    // ---- what a device supplies

    // The writer loop: until the stop flag is set, wait for the write event,
    // take the whole write queue (TakeWriteQueue), write each packet, free it.
    virtual void OnWriteTun() = 0;
    // Sets the stop flag, closes the device, stops the device and writer
    // threads (StopThreads).
    virtual void CloseTun() = 0;
    // The device thread: open the device, set the opened event after the
    // open attempts (SetOpened), configure it, set the opened flag, start the
    // writer (StartWriter), run the read loop, clean up.
    virtual void OnClient() = 0;
    // The machine's addresses changed.
    virtual void OnIpChange() = 0;
    // New local and peer addresses, and DNS servers, for a running device.
    virtual void SetIpConfig(uint32_t nLocal, uint32_t nPeer) = 0;
    virtual void SetDhcpDNS(uint32_t nDns1, uint32_t nDns2) = 0;

    // ---- the base

    // Keeps the reader, the addresses and the global-route flag (as 0 or 1),
    // starts the device thread and waits for its open attempts. The opened
    // flag then (often still 0: configuring follows); 0 when the thread
    // cannot be started.
    uint32_t Start(CTunDataReadInterface* pReader, uint32_t nLocal, uint32_t nPeer, uint32_t nDns1,
                   uint32_t nDns2, uint8_t bGlobalRoute);
    // Queues packets for the device: the caller's list is left empty and
    // its packets follow those already queued, in order. Returns 1.
    int WriteTun(std::list<CKxMemBuffer*>& listPackets);
    // A packet read by the device: clamps a SYN's MSS when a clamp value is
    // set, then gives it to the reader; the reader's verdict.
    int DeliverTun(CKxMemBuffer* pMem);
    // Lowers the MSS option of a TCP SYN (or SYN-ACK) over IPv4 to nLimit,
    // mending the TCP checksum; any other packet is left as it is.
    static void ClampTcpMss(uint8_t* p, int nLen, int nLimit);

    // Flushes the system's DNS cache: runs "resolvectl flush-caches" (at most
    // 2 s) when the system resolver runs. True when the flush ran.
    static bool FlushDnsCache();
    // Where FlushDnsCache finds the program and the resolver's folder (tests).
    static void SetDnsFlush(const std::string& strProgram, const std::string& strResolverDir);

    bool IsDeviceRunning() const { return m_threadDevice.IsRunning(); }
    bool IsWriterRunning() const { return m_threadWriter.IsRunning(); }
    int32_t IsOpened() const { return m_bOpened.load(); }
    uint32_t GetLocalIp() const { return m_nLocalIp.load(); }
    uint32_t GetPeerIp() const { return m_nPeerIp.load(); }
    uint32_t GetDns1() const { return m_nDns1.load(); }
    uint32_t GetDns2() const { return m_nDns2.load(); }
    uint32_t GetGlobalRoute() const { return m_bGlobalRoute; }
    int32_t GetReadWaitMs() const { return m_nReadWaitMs; }
    int32_t GetMssClamp() const { return m_nMssClamp; }
    void SetMssClamp(int32_t n) { m_nMssClamp = n; }
    // Packets waiting for the writer.
    size_t QueuedCount();

protected:
    // For the device thread: the open attempts are over.
    void SetOpened() { m_eventOpened.Set(); }
    // Starts the writer thread unless it runs.
    bool StartWriter();
    // Takes the whole write queue in one exchange.
    void TakeWriteQueue(std::list<CKxMemBuffer*>* pOut);
    // Waits for the write event (or the stop flag's wake).
    void WaitWrite(uint32_t nMs) { m_eventWrite.Wait(nMs); }
    // Sets the stop flag, then the write event (the writer waits for it
    // without limit, so the flag alone would never end it), and waits up to
    // nMs for both threads; a thread still running is logged and left.
    void StopThreads(uint32_t nMs);

    CKxThread m_threadDevice;
    CKxEvent m_eventOpened{false, true};
    uint32_t m_bGlobalRoute = 0;
    CKxSingleLock m_lockQueue;
    CKxEvent m_eventWrite{false, true};
    std::list<CKxMemBuffer*> m_listWrite;
    CKxThread m_threadWriter;
    CKxSingleLock m_lockThreads;  // the writer's start against the stop
    std::atomic<int32_t> m_bOpened{0};
    std::atomic<uint32_t> m_nLocalIp{0};
    std::atomic<uint32_t> m_nPeerIp{0};
    std::atomic<uint32_t> m_nDns1{0};
    std::atomic<uint32_t> m_nDns2{0};
    int32_t m_nReadWaitMs = 10000;
    int32_t m_nMssClamp = 0;
    CTunDataReadInterface* m_pReader = nullptr;

private:
    static uint32_t DeviceEntry(void* pParam);
    static uint32_t WriterEntry(void* pParam);
};
