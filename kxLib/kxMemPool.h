// CKxMemPool: the process-wide source of heap byte buffers for the network
// and command paths.
//
// The pool keeps no state of its own: a buffer is a heap CKxMemBuffer that
// owns its block, and giving it back deletes it. Its calls take no lock and
// may run on any thread at once; a buffer itself is used by one thread at a
// time (handing it over is a transfer).
#pragma once

#include "kxLib/kxMemBuffer.h"

class CKxMemPool {
public:
    // A new heap buffer of nSize bytes (owns memory, no zero-fill) whose grow
    // step is nSize, so resizing it around that size keeps its block. The tag
    // names the caller for reading in a debugger; it is not kept. Never null;
    // when the block cannot be allocated the buffer is empty.
    static CKxMemBuffer* NewMem(int nSize, const char* pszTag = nullptr);
    // The same with grow step 32.
    static CKxMemBuffer* NewMemBuffer(int nSize, const char* pszTag = nullptr);
    // Gives back one buffer from NewMem or NewMemBuffer; null does nothing.
    static void FreeMem(CKxMemBuffer* pMem);
    // Gives back every buffer of a container of buffer pointers, then empties it.
    template <class List>
    static void FreeMemList(List& list) {
        for (CKxMemBuffer* p : list) FreeMem(p);
        list.clear();
    }
};
