// Tests of the reference-counted base, the holder and the live-instance counter.
#include "kxLib/kxRef.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A counted object that records its deletion in a counter owned by the test.
class CCounted : public CKxRef {
public:
    explicit CCounted(std::atomic<int>* pDeleted) : m_pDeleted(pDeleted) {}
    ~CCounted() override { m_pDeleted->fetch_add(1); }
    std::uint32_t Count() const { return m_nRef.load(); }

    CKxAutoReleaseT<CCounted> m_next;  // for chains

private:
    std::atomic<int>* m_pDeleted;
};

using Holder = CKxAutoReleaseT<CCounted>;

TEST(KxRef, AddRefAndReleaseReturnCounts) {
    std::atomic<int> deleted{0};
    auto* p = new CCounted(&deleted);
    EXPECT_EQ(p->AddRef(), 0u);
    EXPECT_EQ(p->AddRef(), 1u);
    EXPECT_EQ(p->Release(), 1u);
    EXPECT_EQ(deleted, 0);
    p->Release();
    EXPECT_EQ(deleted, 1);
}

TEST(KxRef, NullHolderTouchesNothing) {
    Holder h;
    Holder h2(nullptr);
    Holder h3(h2);
    h = h3;
    EXPECT_EQ(h.Get(), nullptr);
    EXPECT_FALSE(h);
}

TEST(KxRef, OneHolderDeletesOnceOnDestruction) {
    std::atomic<int> deleted{0};
    {
        Holder h(new CCounted(&deleted));
        EXPECT_EQ(h->Count(), 1u);
        EXPECT_EQ(deleted, 0);
    }
    EXPECT_EQ(deleted, 1);
}

TEST(KxRef, CopiesShareOneCount) {
    std::atomic<int> deleted{0};
    auto* p = new CCounted(&deleted);
    auto h = std::make_unique<Holder>(p);
    {
        Holder copy(*h);
        EXPECT_EQ(copy.Get(), p);
        EXPECT_EQ(p->Count(), 2u);
        std::vector<Holder> v(5, copy);
        EXPECT_EQ(p->Count(), 7u);
    }
    EXPECT_EQ(p->Count(), 1u);
    EXPECT_EQ(deleted, 0);
    h.reset();
    EXPECT_EQ(deleted, 1);
}

TEST(KxRef, AssigningTheSameObjectKeepsTheCount) {
    std::atomic<int> deleted{0};
    auto* p = new CCounted(&deleted);
    Holder h(p);
    Holder& alias = h;
    h = alias;  // a release before the add-ref would delete p here
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(p->Count(), 1u);

    Holder other(p);
    h = other;
    EXPECT_EQ(p->Count(), 2u);
}

TEST(KxRef, ReassignReleasesOldAndTakesNew) {
    std::atomic<int> deletedA{0}, deletedB{0};
    auto* a = new CCounted(&deletedA);
    auto* b = new CCounted(&deletedB);
    Holder h(a);
    {
        Holder hb(b);
        h = hb;
        EXPECT_EQ(deletedA, 1);
        EXPECT_EQ(b->Count(), 2u);
    }
    EXPECT_EQ(deletedB, 0);
    h = Holder();
    EXPECT_EQ(deletedB, 1);
}

// The old object holds the only other reference of the new one: stepping a
// holder along the chain must neither free the new object nor read freed memory.
TEST(KxRef, StepAlongChainWhereOldOwnsNew) {
    std::atomic<int> deleted{0};
    Holder h(new CCounted(&deleted));
    h->m_next = Holder(new CCounted(&deleted));
    h->m_next->m_next = Holder(new CCounted(&deleted));
    CCounted* pLast = h->m_next->m_next.Get();

    h = h->m_next;
    EXPECT_EQ(deleted, 1);
    h = h->m_next;
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(h.Get(), pLast);
    EXPECT_EQ(pLast->Count(), 1u);
    h = Holder();
    EXPECT_EQ(deleted, 3);
}

// In a diamond of virtual bases every path reaches the one count.
class CLeft : public virtual CKxRef {};
class CRight : public virtual CKxRef {};
class CDiamond : public CLeft, public CRight {
public:
    explicit CDiamond(std::atomic<int>* p) : m_pDeleted(p) {}
    ~CDiamond() override { m_pDeleted->fetch_add(1); }

private:
    std::atomic<int>* m_pDeleted;
};

TEST(KxRef, VirtualBaseSharesOneCount) {
    std::atomic<int> deleted{0};
    auto* p = new CDiamond(&deleted);
    CKxAutoReleaseT<CDiamond> h(p);
    CKxAutoReleaseT<CLeft> hl(p);
    CKxAutoReleaseT<CRight> hr(p);
    h = CKxAutoReleaseT<CDiamond>();
    hl = CKxAutoReleaseT<CLeft>();
    EXPECT_EQ(deleted, 0);
    hr = CKxAutoReleaseT<CRight>();
    EXPECT_EQ(deleted, 1);
}

// Many threads copy, reassign and drop holders of a few shared objects; the
// last references are dropped by the threads, so each object must be deleted
// exactly once by whichever thread gets there last.
TEST(KxRef, ManyThreadsCopyAndDestroy) {
    constexpr int kObjects = 8;
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::atomic<int> deleted{0};
    std::vector<std::vector<Holder>> perThread(kThreads);
    {
        std::vector<Holder> objs;
        for (int i = 0; i < kObjects; i++) objs.emplace_back(new CCounted(&deleted));
        for (auto& v : perThread) v = objs;
    }
    EXPECT_EQ(deleted, 0);

    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            std::vector<Holder> mine = std::move(perThread[t]);
            while (!go.load()) {
            }
            Holder spare;
            for (int r = 0; r < kRounds; r++) {
                Holder copy(mine[(r + t) % kObjects]);
                spare = copy;
                spare = mine[(r * 7 + t) % kObjects];
            }
            // Drop in a thread-dependent order so last releases race.
            for (int i = 0; i < kObjects; i++) mine[(i + t) % kObjects] = Holder();
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(deleted, kObjects);
}

struct CCountedType : CKxCheckNewCount<CCountedType> {};

TEST(KxCheckNewCount, CountsLiveInstancesAcrossThreads) {
    const std::uint32_t before = CKxCheckNewCount<CCountedType>::GetLiveCount();
    {
        CCountedType a;
        CCountedType b(a);
        EXPECT_EQ(CKxCheckNewCount<CCountedType>::GetLiveCount(), before + 2);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++)
            threads.emplace_back([] {
                for (int i = 0; i < 10000; i++) {
                    CCountedType c;
                    CCountedType d(c);
                }
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(CKxCheckNewCount<CCountedType>::GetLiveCount(), before + 2);
    }
    EXPECT_EQ(CKxCheckNewCount<CCountedType>::GetLiveCount(), before);
}

}  // namespace
