// The buffer queue: peeking, removing across buffers, the spare store and
// the signalling of added data.
#include "kxLib/kxMemList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kxLib/kxMemPool.h"

namespace {

// Queues each text as one buffer; a leading count of bytes already read
// (the position) can be given per buffer.
void Queue(CKxMemList& list, const std::string& s, int nPos = 0) {
    CKxMemBuffer* p = list.NewMem(static_cast<int>(s.size()));
    if (!s.empty()) memcpy(p->GetData(), s.data(), s.size());
    p->Seek(nPos, KX_SEEK_BEGIN);
    list.AddMem(p);
}

std::string Take(CKxMemList& list, int n, bool bRemove) {
    std::string s(static_cast<size_t>(n), '\0');
    s.resize(static_cast<size_t>(list.GetData(s.data(), n, bRemove)));
    return s;
}

TEST(MemList, PeekLeavesEverythingAsItWas) {
    CKxMemList list;
    Queue(list, "xxabc", 2);  // two bytes already read
    Queue(list, "defg");
    EXPECT_EQ(7u, list.GetSize());
    EXPECT_EQ("abcde", Take(list, 5, false));
    EXPECT_EQ("abcde", Take(list, 5, false));
    EXPECT_EQ("abcdefg", Take(list, 100, false));
    EXPECT_EQ(7u, list.GetSize());
}

TEST(MemList, RemoveReadsAcrossBuffersInOrder) {
    struct Row {
        int n;
        const char* got;
        uint32_t left;
    } rows[] = {{2, "ab", 7}, {3, "abc", 6}, {4, "abcd", 5}, {8, "abcdefgh", 1}, {20, "abcdefghi", 0}};
    for (const Row& r : rows) {
        CKxMemList list;
        Queue(list, "abc");
        Queue(list, "");
        Queue(list, "defgh");
        Queue(list, "i");
        EXPECT_EQ(r.got, Take(list, r.n, true)) << r.n;
        EXPECT_EQ(r.left, list.GetSize()) << r.n;
        EXPECT_EQ(std::string("abcdefghi").substr(strlen(r.got)), Take(list, 100, true)) << r.n;
        EXPECT_EQ(0u, list.GetSize());
    }
}

TEST(MemList, EmptiedBuffersAreKeptUpToTheSpareCountAndReused) {
    CKxMemList list(nullptr, nullptr, 2);
    for (int i = 0; i < 4; ++i) Queue(list, std::string(100, 'a' + i));
    uint32_t before = CKxCheckNewCount<CKxMemBuffer>::GetLiveCount();
    EXPECT_EQ(400, static_cast<int>(Take(list, 400, true).size()));
    EXPECT_EQ(2, list.GetSpareCount());  // two kept, two back to the pool
    EXPECT_EQ(before - 2, CKxCheckNewCount<CKxMemBuffer>::GetLiveCount());

    // A spare big enough is handed out again with the size asked for;
    // one too small goes back to the pool on the way.
    CKxMemBuffer* p = list.NewMem(60);
    EXPECT_EQ(60, p->GetSize());
    EXPECT_EQ(0, p->GetPos());
    EXPECT_EQ(1, list.GetSpareCount());
    CKxMemBuffer* q = list.NewMem(5000);
    EXPECT_EQ(5000, q->GetSize());
    EXPECT_EQ(0, list.GetSpareCount());
    CKxMemPool::FreeMem(p);
    CKxMemPool::FreeMem(q);
}

TEST(MemList, AddSignalsTheEventAndTakesTheLock) {
    CKxEvent event(true, false);
    CKxSingleLock lock;
    CKxMemList list(&event, &lock, 1);
    EXPECT_EQ(KX_WAIT_TIMEOUT, event.Wait(0));
    Queue(list, "abc");
    EXPECT_EQ(KX_WAIT_OBJECT_0, event.Wait(0));
    EXPECT_EQ("abc", Take(list, 3, true));
    EXPECT_EQ(1, list.GetSpareCount());
}

}  // namespace
