// CTunOrderQueue: puts the relay's tunnel packets back into the relay's order
// before they reach the device.
//
// Every packet from the relays ends with the sender's sequence number (u32,
// little-endian). One in order, or late, goes on at once without it. One that
// comes after a gap waits, in sequence order beside its arrival time, until
// the gap is filled, until it has waited more than 300 ms, or until
// nMaxWaiting packets wait; then the head is released past its gap. Numbers
// compare across the wrap (IsSeqBefore).
//
// The queue is not safe by itself: its owner takes the queue's lock around
// Add, Flush and Reset.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxThread.h"

class CTunOrderQueue : public virtual CKxSingleLock {
public:
    // A waiting packet older than this (ms) gives up its gap.
    static constexpr int64_t kGiveUpMs = 300;
    // Results of Add for a packet that goes on at once.
    static constexpr int32_t kInOrder = -1;
    static constexpr int32_t kLate = -2;

    CTunOrderQueue();
    // Gives the waiting packets back to the pool.
    ~CTunOrderQueue();
    CTunOrderQueue(const CTunOrderQueue&) = delete;
    CTunOrderQueue& operator=(const CTunOrderQueue&) = delete;

    // Whether number a comes before number b: across the wrap a number
    // above 0xFF000000 comes before one below 0x00FFFFFF; otherwise as
    // unsigned numbers.
    static bool IsSeqBefore(uint32_t a, uint32_t b);

    // One packet (its last 4 bytes its number) that arrived at llNow (ms).
    // In order: the number is cut off, the next expected number moves on,
    // kInOrder. Before the next expected (late or repeated): the number is
    // cut off, kLate. Otherwise the queue keeps the packet, after those with
    // the same number, and gives the count now waiting. A packet shorter
    // than 4 bytes is the caller's to refuse.
    int32_t Add(CKxMemBuffer* pMem, int64_t llNow);
    // Moves the packets that are due at llNow to the end of listOut, their
    // numbers cut off: the head while it is in order or late, or while it
    // has waited more than kGiveUpMs (or llNow lies before its arrival), or
    // while nMaxWaiting or more wait. Gives listOut's length.
    int32_t Flush(int64_t llNow, std::list<CKxMemBuffer*>& listOut, int32_t nMaxWaiting);
    // A new numbering: every waiting packet goes to listOut in order, and
    // the next expected number is 0 again.
    void Reset(std::list<CKxMemBuffer*>& listOut);

    uint32_t GetNextExpected() const { return m_nNextExpected; }
    void SetNextExpected(uint32_t n) { m_nNextExpected = n; }
    size_t WaitingCount() const { return m_vtWaiting.size(); }

private:
    struct Waiting {
        CKxMemBuffer* pMem;
        uint32_t nSeq;
        int64_t llArrival;
    };
    // Takes the head off, cuts its number and appends it to listOut.
    void ReleaseHead(std::list<CKxMemBuffer*>& listOut);

    // Ascending in sequence order; short (the flush rule keeps it near
    // nMaxWaiting), so a vector needs no allocation once grown.
    std::vector<Waiting> m_vtWaiting;
    uint32_t m_nNextExpected = 0;
};

// The sequence number at a packet's end (its last 4 bytes, little-endian).
uint32_t TunPacketSeq(const CKxMemBuffer* pMem);
// Changes a buffer's size without moving its block (the block must hold n
// bytes): the position stays, clamped to n.
void TunSetSizeInPlace(CKxMemBuffer* pMem, int n);
