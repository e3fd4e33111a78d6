// The statistics window's averages and capacity limits, and the choice of the
// connection for each send pass in every send mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/VpnStats.h"

namespace {

TEST(VpnStatWindow, AveragesOverTheLastSamples) {
    struct Row {
        int32_t capacity;
        std::vector<uint32_t> samples;
        std::vector<uint32_t> averages;  // after each sample
    };
    const Row kRows[] = {
        // 1, 3, 6 and 9 over 1, 2, 3 and 3 samples.
        {3, {1, 2, 3, 4}, {1, 1, 2, 3}},
        // The ring overwrites the oldest sample: (4+5+6)/3, then (7+5+6)/3.
        {3, {1, 2, 3, 4, 5, 6, 7}, {1, 1, 2, 3, 4, 5, 6}},
        // Capacity 1 is raised to 2: the average of the last two.
        {1, {10, 20, 30}, {10, 15, 25}},
        // Samples are signed 32-bit: 0xFFFFFFFF counts as -1.
        {3, {0xFFFFFFFFu, 3}, {0xFFFFFFFFu, 1}},
        // Large samples do not overflow the sum.
        {3, {0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu}, {0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu}},
    };
    for (const Row& row : kRows) {
        CVpnStatWindow w;
        w.SetCapacity(row.capacity);
        EXPECT_EQ(w.GetAverage(), 0u);
        for (size_t i = 0; i < row.samples.size(); ++i) {
            w.Add(row.samples[i]);
            EXPECT_EQ(w.GetAverage(), row.averages[i]) << "capacity " << row.capacity << " sample " << i;
        }
    }
}

TEST(VpnStatWindow, CapacityLimits) {
    const std::pair<int32_t, int32_t> kRows[] = {
        {-5, 2}, {0, 2}, {1, 2}, {2, 2}, {3, 3}, {60, 60}, {80000, 80000}, {80001, 80000}, {100000, 80000},
    };
    CVpnStatWindow fresh;
    EXPECT_EQ(fresh.GetCapacity(), 60);
    for (auto [in, want] : kRows) {
        CVpnStatWindow w;
        w.SetCapacity(in);
        EXPECT_EQ(w.GetCapacity(), want) << in;
    }
}

// A send list written as text, one letter per connection: 'L' an idle and
// 'l' a busy login-node connection, 'O' an idle and 'x' a busy other one.
std::vector<VpnSendCandidate> List(const std::string& s) {
    std::vector<VpnSendCandidate> v;
    for (char c : s) {
        VpnSendCandidate k;
        k.bLogin = c == 'L' || c == 'l';
        k.bBusy = c == 'l' || c == 'x';
        v.push_back(k);
    }
    return v;
}

TEST(VpnChooseSend, EveryMode) {
    struct Row {
        int32_t type;
        const char* list;        // see List
        int32_t cursor;          // before the calls
        std::vector<int> picks;  // successive calls on the same list
        int32_t cursorAfter;
    };
    const Row kRows[] = {
        // Empty and single lists in every mode.
        {1, "", 0, {-1}, 0},
        {3, "x", 0, {0, 0}, 0},
        {5, "l", 7, {0}, 7},
        // Round robin: the one after the cursor first, busy ones skipped.
        {1, "OOO", 0, {1, 2, 0, 1}, 1},
        {1, "OxO", 0, {2, 0, 2}, 2},
        // Both busy: round robin alternates, stay keeps the cursor's.
        {1, "xx", 0, {1, 0, 1}, 1},
        {3, "xx", 1, {1, 1, 1}, 1},
        // Stay: the cursor's while idle, else the next idle one.
        {3, "OOO", 1, {1, 1}, 1},
        {3, "OxO", 1, {2, 2}, 2},
        {3, "xxO", 0, {2}, 2},
        // Unknown modes act as stay.
        {0, "OxO", 1, {2}, 2},
        {9, "xx", 0, {0}, 0},
        // Login first: the first idle login connection, cursor untouched.
        {2, "OLL", 0, {1, 1}, 0},
        {2, "OlL", 0, {2}, 0},
        // No idle login connection: round robin (2) or stay (4).
        {2, "OlO", 0, {2, 0}, 0},
        {2, "xll", 0, {1, 2}, 2},
        {2, "Oll", 0, {0, 0}, 0},
        {4, "OlO", 0, {0, 0}, 0},
        {4, "xlO", 0, {2}, 2},
        {4, "LO", 1, {0}, 1},
        // Mode 5 falls back to the default rule here.
        {5, "OxO", 1, {2}, 2},
        // A list that shrank below the cursor restarts at 0.
        {3, "OO", 5, {0}, 0},
        {1, "OO", 2, {1}, 1},
        {3, "OO", -1, {0}, 0},
    };
    for (const Row& row : kRows) {
        int32_t cursor = row.cursor;
        const std::vector<VpnSendCandidate> list = List(row.list);
        for (size_t i = 0; i < row.picks.size(); ++i) {
            EXPECT_EQ(VpnChooseSend(row.type, list, &cursor), row.picks[i])
                << "type " << row.type << " list " << row.list << " call " << i;
        }
        EXPECT_EQ(cursor, row.cursorAfter) << "type " << row.type << " list " << row.list;
    }
}

}  // namespace
