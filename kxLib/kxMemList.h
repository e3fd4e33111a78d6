// CKxMemList: a queue of pooled memory buffers holding unread bytes, with a
// byte count, and a small store of spare buffers for reuse.
//
// Bytes are read from the front buffer's position onwards, buffer after
// buffer in arrival order. NewMem, AddMem and the giving back of an emptied
// buffer take the list's lock when one was set; GetData takes none (its caller
// serialises the reads). The event, when set, is signalled after each AddMem.
#pragma once

#include <cstdint>
#include <list>

#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxThread.h"

class CKxMemList {
public:
    // Two empty lists; nSpare emptied buffers are kept for reuse by NewMem.
    CKxMemList(CKxEvent* pEvent = nullptr, CKxSingleLock* pLock = nullptr, int nSpare = 0);
    // Every buffer of both lists goes back to the pool.
    ~CKxMemList();
    CKxMemList(const CKxMemList&) = delete;
    CKxMemList& operator=(const CKxMemList&) = delete;

    void SetEvent(CKxEvent* pEvent) { m_pEvent = pEvent; }
    void SetLock(CKxSingleLock* pLock) { m_pLock = pLock; }

    // A buffer of at least n bytes with its size set to n and its position 0:
    // a spare one when one is big enough (spares too small go back to the
    // pool), else a new pool buffer.
    CKxMemBuffer* NewMem(int n);
    // Appends the buffer (the list owns it from now on) and counts its unread
    // bytes (size - position); then signals the event.
    void AddMem(CKxMemBuffer* pMem);
    // Copies up to n unread bytes from the front. With bRemove the bytes are
    // consumed and each emptied buffer is given back (kept as a spare while
    // fewer than the spare count are kept, else returned to the pool);
    // without it the list is left exactly as it was. Returns the bytes copied.
    int GetData(void* pDest, int n, bool bRemove);
    // Gives back every queued buffer (the spares stay); the total becomes 0.
    void Clear();
    // Unread bytes queued.
    uint32_t GetSize() const { return m_nTotal; }
    // Spare buffers held now.
    int GetSpareCount() const { return static_cast<int>(m_listFree.size()); }

private:
    void GiveBack(CKxMemBuffer* pMem);

    std::list<CKxMemBuffer*> m_listFree;
    int m_nSpare;
    std::list<CKxMemBuffer*> m_listData;
    uint32_t m_nTotal = 0;
    CKxSingleLock* m_pLock;
    CKxEvent* m_pEvent;
};
