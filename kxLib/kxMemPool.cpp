// CKxMemPool: heap buffers on demand.
#include "kxLib/kxMemPool.h"

#include <new>

CKxMemBuffer* CKxMemPool::NewMem(int nSize, const char* pszTag) {
    (void)pszTag;
    auto* p = new CKxMemBuffer(nSize, true, false);
    p->SetGrowStep(nSize > 0 ? nSize : 0);
    return p;
}

CKxMemBuffer* CKxMemPool::NewMemBuffer(int nSize, const char* pszTag) {
    (void)pszTag;
    auto* p = new CKxMemBuffer(nSize, true, false);
    p->SetGrowStep(32);
    return p;
}

void CKxMemPool::FreeMem(CKxMemBuffer* pMem) {
    delete pMem;
}
