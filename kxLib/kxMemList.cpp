// The buffer queue of the socket classes.
#include "kxLib/kxMemList.h"

#include <algorithm>
#include <cstring>

#include "kxLib/kxMemPool.h"

CKxMemList::CKxMemList(CKxEvent* pEvent, CKxSingleLock* pLock, int nSpare)
    : m_nSpare(nSpare), m_pLock(pLock), m_pEvent(pEvent) {}

CKxMemList::~CKxMemList() {
    CKxMemPool::FreeMemList(m_listData);
    CKxMemPool::FreeMemList(m_listFree);
}

CKxMemBuffer* CKxMemList::NewMem(int n) {
    {
        CAutoLock lock(m_pLock);
        while (!m_listFree.empty()) {
            CKxMemBuffer* p = m_listFree.front();
            m_listFree.pop_front();
            if (p->GetCapacity() >= n && p->SetSize(n)) {
                p->Rewind();
                return p;
            }
            CKxMemPool::FreeMem(p);
        }
    }
    return CKxMemPool::NewMem(n, "CKxMemList::NewMem");
}

void CKxMemList::AddMem(CKxMemBuffer* pMem) {
    {
        CAutoLock lock(m_pLock);
        m_listData.push_back(pMem);
        m_nTotal += static_cast<uint32_t>(pMem->GetRemaining());
    }
    if (m_pEvent) m_pEvent->Set();
}

int CKxMemList::GetData(void* pDest, int n, bool bRemove) {
    auto* pOut = static_cast<unsigned char*>(pDest);
    int nDone = 0;
    if (!bRemove) {
        for (auto it = m_listData.begin(); it != m_listData.end() && nDone < n; ++it) {
            int nTake = std::min((*it)->GetRemaining(), n - nDone);
            if (nTake > 0) memcpy(pOut + nDone, (*it)->GetCurPtr(), static_cast<size_t>(nTake));
            nDone += nTake;
        }
        return nDone;
    }
    while (!m_listData.empty()) {
        CKxMemBuffer* p = m_listData.front();
        int nTake = std::min(p->GetRemaining(), n - nDone);
        if (nTake > 0) {
            nDone += p->Read(pOut + nDone, nTake);
            m_nTotal -= static_cast<uint32_t>(nTake);
        }
        if (p->GetRemaining() > 0) break;  // n reached inside this buffer
        m_listData.pop_front();
        GiveBack(p);
    }
    return nDone;
}

void CKxMemList::Clear() {
    while (!m_listData.empty()) {
        CKxMemBuffer* p = m_listData.front();
        m_listData.pop_front();
        GiveBack(p);
    }
    m_nTotal = 0;
}

void CKxMemList::GiveBack(CKxMemBuffer* pMem) {
    CAutoLock lock(m_pLock);
    if (static_cast<int>(m_listFree.size()) < m_nSpare)
        m_listFree.push_back(pMem);
    else
        CKxMemPool::FreeMem(pMem);
}
