// Tests of the buffer pool.
#include "kxLib/kxMemPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::uint32_t LiveBuffers() {
    return CKxCheckNewCount<CKxMemBuffer>::GetLiveCount();
}

TEST(KxMemPool, NewBuffersAndTheirGrowSteps) {
    const auto before = LiveBuffers();
    CKxMemBuffer* a = CKxMemPool::NewMem(4096, "test");
    EXPECT_EQ(a->GetSize(), 4096);
    EXPECT_EQ(a->GetCapacity(), 4096);
    EXPECT_EQ(a->GetGrowStep(), 4096);
    // A received packet shorter than the block keeps the block.
    unsigned char* p = a->GetData();
    a->SetSize(1500);
    a->SetSize(4096);
    EXPECT_EQ(a->GetData(), p);

    CKxMemBuffer* b = CKxMemPool::NewMemBuffer(10);
    EXPECT_EQ(b->GetSize(), 10);
    EXPECT_EQ(b->GetGrowStep(), 32);
    b->SetSize(33);
    EXPECT_EQ(b->GetCapacity(), 64);

    CKxMemBuffer* c = CKxMemPool::NewMem(0);
    EXPECT_EQ(c->GetSize(), 0);
    EXPECT_EQ(c->GetData(), nullptr);

    EXPECT_EQ(LiveBuffers(), before + 3);
    CKxMemPool::FreeMem(a);
    CKxMemPool::FreeMem(b);
    CKxMemPool::FreeMem(c);
    CKxMemPool::FreeMem(nullptr);
    EXPECT_EQ(LiveBuffers(), before);
}

TEST(KxMemPool, FreeMemListEmptiesAnyList) {
    const auto before = LiveBuffers();
    std::list<CKxMemBuffer*> l;
    std::vector<CKxMemBuffer*> v;
    for (int i = 0; i < 5; i++) {
        l.push_back(CKxMemPool::NewMem(100 + i));
        v.push_back(CKxMemPool::NewMemBuffer(i));
    }
    CKxMemPool::FreeMemList(l);
    CKxMemPool::FreeMemList(v);
    EXPECT_TRUE(l.empty());
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(LiveBuffers(), before);
}

// Buffers made on some threads are resized and given back on others, as on
// the network path (receive on a worker, free after the send on another).
TEST(KxMemPool, BuffersCrossThreads) {
    const auto before = LiveBuffers();
    constexpr int kThreads = 8;
    constexpr int kPerThread = 5000;
    std::mutex lock;
    std::deque<CKxMemBuffer*> handOver;
    std::atomic<int> freed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; i++) {
                CKxMemBuffer* p = (i & 1) ? CKxMemPool::NewMem(4096) : CKxMemPool::NewMemBuffer(64);
                p->SetSize(1 + (i * 131 + t) % 3000);
                p->GetData()[p->GetSize() - 1] = static_cast<unsigned char>(t);
                CKxMemBuffer* q = nullptr;
                {
                    std::lock_guard<std::mutex> g(lock);
                    handOver.push_back(p);
                    if (handOver.size() > 16) {
                        q = handOver.front();
                        handOver.pop_front();
                    }
                }
                if (q) {
                    q->WriteU8(1);
                    CKxMemPool::FreeMem(q);
                    freed++;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    freed += static_cast<int>(handOver.size());
    CKxMemPool::FreeMemList(handOver);
    EXPECT_EQ(freed, kThreads * kPerThread);
    EXPECT_EQ(LiveBuffers(), before);
}

}  // namespace
