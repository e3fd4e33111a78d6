// Compiled by the tests, never linked: with AUTOLOCK_NAMED the guard has a
// name and this must compile; without it the nameless temporary must not.
#include "kxLib/kxThread.h"

void Guarded(CKxSingleLock* pLock) {
#ifdef AUTOLOCK_NAMED
    CAutoLock lock(pLock);
#else
    CAutoLock(pLock);
#endif
}
