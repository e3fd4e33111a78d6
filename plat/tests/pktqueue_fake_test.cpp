// The packet queue's test double: batches of at most kPacketBatch, an error
// handed through in its place, the wake descriptor ending a wait, verdicts
// and injected packets recorded in order.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "plat/fake/pktqueue_fake.h"

namespace {

// The queue is loaded with a full batch, three more packets, an error and one IPv6 packet. The
// Receive calls then have to return them in exactly that order.
TEST(FakePacketQueue, BatchesErrorsWakeAndVerdicts) {
    plat::fake::FakePacketQueue q;
    std::vector<plat::QueuedPacket> batch;
    EXPECT_EQ(q.Receive(0, -1, &batch), -ETIMEDOUT);
    // The second byte carries the push index, which lets batch[5].data[1] == 5 prove the order.
    for (int i = 0; i < plat::kPacketBatch + 3; ++i) q.Push({0x45, static_cast<uint8_t>(i)}, AF_INET);
    q.PushError(-ENOBUFS);
    q.Push({0x60}, AF_INET6, 9000);
    EXPECT_EQ(q.Receive(100, -1, &batch), plat::kPacketBatch);
    EXPECT_EQ(batch[0].id, 1u);
    EXPECT_EQ(batch[5].data[1], 5);
    // The batch stops short at 3 because the queued error comes next; it is not skipped to fill
    // the batch.
    EXPECT_EQ(q.Receive(100, -1, &batch), 3);
    EXPECT_EQ(q.Receive(100, -1, &batch), -ENOBUFS);
    ASSERT_EQ(q.Receive(100, -1, &batch), 1);
    EXPECT_EQ(batch[0].family, AF_INET6);
    // One byte was stored, while the third Push argument sets the full length apart from it.
    EXPECT_EQ(batch[0].len, 1u);
    EXPECT_EQ(batch[0].fullLen, 9000u);

    // An initial count of 1 makes the descriptor readable at once, so the unlimited wait below
    // returns.
    int wake = eventfd(1, EFD_CLOEXEC);
    EXPECT_EQ(q.Receive(-1, wake, &batch), -ECANCELED);
    close(wake);

    plat::PacketVerdict v[2] = {{7, true}, {8, false}};
    q.SetVerdicts(v, 2);
    auto got = q.WaitVerdicts(2, 100);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].accept);
    EXPECT_EQ(got[1].id, 8u);
    // Calls are counted, not verdicts: two verdicts in one call give 1.
    EXPECT_EQ(q.VerdictCalls(), 1u);
    q.Close();
    EXPECT_EQ(q.Receive(0, -1, &batch), -EBADF);
}

TEST(FakePacketInjector, RecordsOrFails) {
    plat::fake::FakePacketInjector inj;
    std::vector<uint8_t> a = {1, 2}, b = {3};
    // The entries point into a and b, which must outlive Send.
    plat::InjectPacket p[] = {{a.data(), a.size()}, {b.data(), b.size()}};
    EXPECT_EQ(inj.Send(p, 2), 2);
    inj.SetResult(-ENETUNREACH);
    // A failed send records nothing, so Sent() still holds just a and b.
    EXPECT_EQ(inj.Send(p, 1), -ENETUNREACH);
    ASSERT_TRUE(inj.WaitSent(2, 100));
    EXPECT_EQ(inj.Sent(), (std::vector<std::vector<uint8_t>>{a, b}));
}

}  // namespace
