// The reorder queue of the relay's tunnel packets (see TunOrderQueue.h).
#include "tunnel/TunOrderQueue.h"

#include "kxLib/kxMemPool.h"

uint32_t TunPacketSeq(const CKxMemBuffer* pMem) {
    const unsigned char* p = pMem->GetData() + pMem->GetSize() - 4;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void TunSetSizeInPlace(CKxMemBuffer* pMem, int n) {
    // A grow step of at least the capacity keeps SetSize from reallocating
    // (a reallocation would also rewind the position).
    if (pMem->GetGrowStep() < pMem->GetCapacity()) pMem->SetGrowStep(pMem->GetCapacity());
    pMem->SetSize(n);
}

CTunOrderQueue::CTunOrderQueue() {
    m_vtWaiting.reserve(64);
}

CTunOrderQueue::~CTunOrderQueue() {
    for (const Waiting& w : m_vtWaiting) CKxMemPool::FreeMem(w.pMem);
}

bool CTunOrderQueue::IsSeqBefore(uint32_t a, uint32_t b) {
    if (b >= 0xFF000001u && a < 0x00FFFFFFu) return false;
    if (a >= 0xFF000001u && b < 0x00FFFFFFu) return true;
    return a < b;
}

int32_t CTunOrderQueue::Add(CKxMemBuffer* pMem, int64_t llNow) {
    const uint32_t s = TunPacketSeq(pMem);
    if (s == m_nNextExpected) {
        TunSetSizeInPlace(pMem, pMem->GetSize() - 4);
        ++m_nNextExpected;
        return kInOrder;
    }
    if (IsSeqBefore(s, m_nNextExpected)) {
        TunSetSizeInPlace(pMem, pMem->GetSize() - 4);
        return kLate;
    }
    // Packets mostly come in ascending order: the place is found from the
    // back. Equal numbers stay in arrival order.
    auto it = m_vtWaiting.end();
    while (it != m_vtWaiting.begin() && IsSeqBefore(s, (it - 1)->nSeq)) --it;
    m_vtWaiting.insert(it, Waiting{pMem, s, llNow});
    return static_cast<int32_t>(m_vtWaiting.size());
}

void CTunOrderQueue::ReleaseHead(std::list<CKxMemBuffer*>& listOut) {
    CKxMemBuffer* p = m_vtWaiting.front().pMem;
    m_vtWaiting.erase(m_vtWaiting.begin());
    TunSetSizeInPlace(p, p->GetSize() - 4);
    listOut.push_back(p);
}

int32_t CTunOrderQueue::Flush(int64_t llNow, std::list<CKxMemBuffer*>& listOut, int32_t nMaxWaiting) {
    while (!m_vtWaiting.empty()) {
        const Waiting& w = m_vtWaiting.front();
        if (w.nSeq == m_nNextExpected) {
            ++m_nNextExpected;
        } else if (IsSeqBefore(w.nSeq, m_nNextExpected)) {
            // late or repeated: on without moving the next expected number
        } else if (llNow < w.llArrival || llNow - w.llArrival > kGiveUpMs ||
                   static_cast<int64_t>(m_vtWaiting.size()) >= nMaxWaiting) {
            m_nNextExpected = w.nSeq + 1;  // the gap is given up
        } else {
            break;
        }
        ReleaseHead(listOut);
    }
    return static_cast<int32_t>(listOut.size());
}

void CTunOrderQueue::Reset(std::list<CKxMemBuffer*>& listOut) {
    while (!m_vtWaiting.empty()) ReleaseHead(listOut);
    m_nNextExpected = 0;
}
