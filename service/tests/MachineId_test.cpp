// Tests of the machine id on crafted DMI files and sysfs trees.
#include "service/MachineId.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kxLib/tests/kxTestDir.h"
#include "plat/tests/netif_tree.h"

namespace {

std::string Narrow(const CKxStringW& w) {
    return KxWideToUtf8(w.c_str()).c_str();
}

// Points the id at a UUID file and a tree, and forgets what it found before.
struct Sources {
    Sources(const std::string& uuidFile, const FakeNetTree& tree) {
        SetMachineIdSources(uuidFile.c_str(), tree.netRoot().c_str());
        ResetMachineId();
    }
    ~Sources() {
        SetMachineIdSources("", "");
        ResetMachineId();
    }
};

// One card: the address every fallback below must give.
void AddCard(FakeNetTree& t) {
    t.Add({.name = "eno1", .index = 2, .address = "3c:7c:3f:1e:a0:5b", .card = true});
}
constexpr const char* kCardId = "3C-7C-3F-1E-A0-5B";

TEST(MachineId, RejectedUuids) {
    struct Row {
        const char16_t* id;
        bool rejected;
    };
    const Row rows[] = {
        {u"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", true},
        {u"00000000-0000-0000-0000-000000000000", true},
        {u"", true},
        {u"03000200-0400-0500-0006-000700080009", true},
        {u"ffffffff-ffff-ffff-ffff-ffffffffffff", false},  // the comparison is exact
        {u"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF ", false},
        {u"4C4C4544-0038-3510-8051-B4C04F4E4D32", false},
        {u"3C-7C-3F-1E-A0-5B", false},
    };
    for (const Row& r : rows) EXPECT_EQ(IsRejectedUuid(r.id), r.rejected) << Narrow(r.id);
}

TEST(MachineId, UuidFileForms) {
    struct Row {
        const char* name;
        std::string content;  // "<none>": no file
        const char* uuid;     // what QueryWmiUuid gives
        const char* line;     // what it prints
    };
    const Row rows[] = {
        {"lower case", "4c4c4544-0038-3510-8051-b4c04f4e4d32\n", "4C4C4544-0038-3510-8051-B4C04F4E4D32", ""},
        {"blanks", "  4C4C4544-0038-3510-8051-B4C04F4E4D32 \r\n", "4C4C4544-0038-3510-8051-B4C04F4E4D32", ""},
        {"first line", "4C4C4544-0038-3510-8051-B4C04F4E4D32\nmore\n", "4C4C4544-0038-3510-8051-B4C04F4E4D32",
         ""},
        {"no line break", "4C4C4544-0038-3510-8051-B4C04F4E4D32", "4C4C4544-0038-3510-8051-B4C04F4E4D32", ""},
        {"empty", "", "", "Could not read the machine UUID. Error code = 0x16\n"},
        {"1 MiB", std::string(1 << 20, 'A'), "", "Could not read the machine UUID. Error code = 0x1b\n"},
        {"bad form", "4C4C4544-0038-3510-8051-B4C04F4E4D3Z\n", "",
         "Could not read the machine UUID. Error code = 0x16\n"},
        {"no dashes", "4C4C454400383510 8051B4C04F4E4D32\n", "",
         "Could not read the machine UUID. Error code = 0x16\n"},
        {"missing", "<none>", "", "Could not read the machine UUID. Error code = 0x2\n"},
    };
    KxTestDir dir;
    FakeNetTree tree;
    for (const Row& r : rows) {
        std::string path = dir / "product_uuid";
        unlink(path.c_str());
        if (r.content != "<none>") WriteText(path, r.content);
        Sources s(path, tree);
        testing::internal::CaptureStdout();
        CKxStringW got = QueryWmiUuid();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(Narrow(got), r.uuid) << r.name;
        EXPECT_EQ(out, r.line) << r.name;
    }
}

TEST(MachineId, UuidOrAdapterAddress) {
    struct Row {
        std::string content;  // "<none>": no file
        const char* id;
    };
    const Row rows[] = {
        {"4c4c4544-0038-3510-8051-b4c04f4e4d32\n", "4C4C4544-0038-3510-8051-B4C04F4E4D32"},
        {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n", kCardId},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff\n", kCardId},  // upper-cased first
        {"00000000-0000-0000-0000-000000000000\n", kCardId},
        {"03000200-0400-0500-0006-000700080009\n", kCardId},
        {"", kCardId},
        {std::string(1 << 20, '0'), kCardId},
        {"bad\n", kCardId},
        {"<none>", kCardId},
    };
    KxTestDir dir;
    FakeNetTree tree;
    AddCard(tree);
    for (const Row& r : rows) {
        std::string path = dir / "product_uuid";
        unlink(path.c_str());
        if (r.content != "<none>") WriteText(path, r.content);
        Sources s(path, tree);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Narrow(GetMachineId()), r.id) << r.content.substr(0, 40);
        testing::internal::GetCapturedStdout();
        // The id stays, also after the file changes.
        WriteText(path, "11111111-2222-3333-4444-555555555555\n");
        EXPECT_EQ(Narrow(GetMachineId()), r.id);
    }
}

TEST(MachineId, AdapterChoice) {
    struct Row {
        const char* name;
        std::vector<FakeNetIf> ifs;
        const char* id;
    };
    const Row rows[] = {
        {"a card before a lower veth",
         {{.name = "veth0", .index = 2, .address = "02:00:00:00:00:02"},
          {.name = "eno1", .index = 3, .address = "3c:7c:3f:1e:a0:5b", .card = true}},
         "3C-7C-3F-1E-A0-5B"},
        {"ifindex order, not name order",
         {{.name = "eth0", .index = 5, .address = "02:00:00:00:00:05", .card = true},
          {.name = "eth2", .index = 4, .address = "02:00:00:00:00:04", .card = true},
          {.name = "eth1", .index = 3, .address = "02:00:00:00:00:03", .card = true}},
         "02-00-00-00-00-03"},
        {"a down card counts",
         {{.name = "eth0", .index = 2, .address = "02:00:00:00:00:02", .card = true, .operstate = "down"}},
         "02-00-00-00-00-02"},
        {"a virtio card of a VM is a card",
         {{.name = "br0", .index = 2, .address = "02:00:00:00:00:02"},
          {.name = "ens3", .index = 3, .address = "52:54:00:12:34:56", .card = true, .driver = "virtio_net"}},
         "52-54-00-12-34-56"},
        {"Wi-Fi passes the type filter; another type does not",
         {{.name = "ib0", .index = 2, .type = 2, .address = "02:00:00:00:00:02", .card = true},
          {.name = "veth0", .index = 3, .address = "02:00:00:00:00:03"},
          {.name = "wlan0", .index = 4, .address = "a0:b1:c2:d3:e4:f5", .card = true, .wireless = true}},
         "A0-B1-C2-D3-E4-F5"},
        {"second pass: virtual adapters of the right type",
         {{.name = "ib0", .index = 2, .type = 2, .address = "02:00:00:00:00:02", .card = true},
          {.name = "vmnet1", .index = 3, .address = "00:50:56:c0:00:01"},
          {.name = "tap0", .index = 4, .address = "02:00:00:00:00:04"}},
         "00-50-56-C0-00-01"},
        {"third pass: any type",
         {{.name = "ib0", .index = 3, .type = 2, .address = "02:00:00:00:00:03", .card = true},
          {.name = "lo", .index = 1, .type = 772, .address = "00:00:00:00:00:00"}},
         "02-00-00-00-00-03"},
        {"loopback, tun and wireguard are never chosen",
         {{.name = "lo", .index = 1, .type = 772, .address = "00:00:00:00:00:00"},
          {.name = "tun0", .index = 2, .type = 65534, .address = ""},
          {.name = "wg0", .index = 3, .type = 65534, .address = nullptr}},
         ""},
        {"no adapter", {}, ""},
    };
    KxTestDir dir;
    for (const Row& r : rows) {
        FakeNetTree tree;
        for (const FakeNetIf& n : r.ifs) tree.Add(n);
        Sources s(dir / "missing", tree);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Narrow(GetMachineId()), r.id) << r.name;
        testing::internal::GetCapturedStdout();
    }
}

TEST(MachineId, EmptyIdAsksTheAdaptersAgain) {
    KxTestDir dir;
    FakeNetTree tree;
    tree.Add({.name = "lo", .index = 1, .type = 772, .address = "00:00:00:00:00:00"});
    Sources s(dir / "missing", tree);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Narrow(GetMachineId()), "");
    EXPECT_EQ(Narrow(GetMachineId()), "");
    // The UUID is asked once: one line for the two calls.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not read the machine UUID. Error code = 0x2\n");
    AddCard(tree);
    EXPECT_EQ(Narrow(GetMachineId()), kCardId);
    tree.Remove("eno1");
    EXPECT_EQ(Narrow(GetMachineId()), kCardId);  // a found address stays
}

TEST(MachineId, ManyThreadsSeeOneIdWhileItIsReplaced) {
    KxTestDir dir;
    FakeNetTree tree;
    Sources s(dir / "missing", tree);
    testing::internal::CaptureStdout();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; i++)
        threads.emplace_back([&] {
            while (!stop) {
                std::string id = Narrow(GetMachineId());
                if (!id.empty() && id != kCardId) bad++;
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    AddCard(tree);
    while (Narrow(GetMachineId()) != kCardId) std::this_thread::yield();
    stop = true;
    for (auto& t : threads) t.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(bad.load(), 0);
}

TEST(MachineId, IdFromTheParent) {
    KxTestDir dir;
    FakeNetTree tree;
    AddCard(tree);
    WriteText(dir / "product_uuid", "4C4C4544-0038-3510-8051-B4C04F4E4D32\n");
    struct Row {
        const char16_t* id;
        bool taken;
    };
    const Row rows[] = {
        {u"11111111-2222-3333-4444-55555555AAAA", true},
        {u"02-00-00-00-00-0A", true},
        {u"", false},
        {u"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", false},
        {u"11111111-2222-3333-4444-55555555aaaa", false},
        {u"02-00-00-00-00-0a", false},
        {u"02:00:00:00:00:0A", false},
        {u"11111111-2222-3333-4444-55555555AAAA;x", false},
    };
    for (const Row& r : rows) {
        Sources s(dir / "product_uuid", tree);
        EXPECT_EQ(SetMachineIdFromParent(r.id), r.taken) << Narrow(r.id);
        EXPECT_EQ(Narrow(GetMachineId()), r.taken ? Narrow(r.id) : "4C4C4544-0038-3510-8051-B4C04F4E4D32");
    }
}

struct Unprivileged {
    std::string uuidFile;
    std::string outFile;
};

int QueryAsNobody(void* ctx) {
    auto* u = static_cast<Unprivileged*>(ctx);
    if (!freopen(u->outFile.c_str(), "w", stdout)) return 98;
    SetMachineIdSources(u->uuidFile.c_str(), "");
    return QueryWmiUuid().IsEmpty() ? 0 : 1;
}

TEST(MachineId, RootOnlyFileGivesNothingToAUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file only root can read";
    KxTestDir dir;
    Unprivileged u{dir / "product_uuid", dir / "out.txt"};
    WriteText(u.uuidFile, "4c4c4544-0038-3510-8051-b4c04f4e4d32\n");
    ASSERT_EQ(chmod(u.uuidFile.c_str(), 0400), 0);
    EXPECT_EQ(RunUnprivileged(QueryAsNobody, &u), 0);
    EXPECT_EQ(ReadText(u.outFile), "Could not read the machine UUID. Error code = 0xd\n");
    // Root reads it.
    FakeNetTree tree;
    Sources s(u.uuidFile, tree);
    EXPECT_EQ(Narrow(QueryWmiUuid()), "4C4C4544-0038-3510-8051-B4C04F4E4D32");
}

}  // namespace
