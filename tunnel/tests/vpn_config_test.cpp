// The tunnel settings string: defaults, short and long strings, the unit
// conversions and fields that overflow 32 bits.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "tunnel/VpnMain.h"
#include "tunnel/tests/vpn_test_util.h"

namespace {

// The eight settings in the string's order of fields.
std::vector<int32_t> Settings(const CVpnMain& m) {
    return {m.MaxConnection, m.DirectionConnection, m.nSendBufSize, m.IntervalCheckDelayMs,
            m.time_out,      m.maxBufIpPackCount,   m.type,         m.m_nTimeoutMsDisconect};
}

const std::vector<int32_t> kDefaults = {3, 1, 16800, 500000, 400, 25, 2, 100000};

TEST(VpnConfig, ConstructionAppliesTheDefaults) {
    CRecordingHost host;
    CVpnMain main(&host);
    EXPECT_EQ(Settings(main), kDefaults);
    EXPECT_EQ(g_nMaxBufIpPackCount.load(), 25);
}

TEST(VpnConfig, Strings) {
    struct Row {
        const char* text;
        std::vector<int32_t> want;  // empty: the settings stay the defaults
    };
    const Row kRows[] = {
        {"5,2,1000,1,300,40,1,5", {5, 2, 1000, 1000, 300, 40, 1, 5000}},
        // Short: missing fields read 0, so the disconnect time-out falls back.
        {"4,2", {4, 2, 0, 0, 0, 0, 0, 300000}},
        {"4", {4, 0, 0, 0, 0, 0, 0, 300000}},
        {"4,,3", {4, 0, 3, 0, 0, 0, 0, 300000}},
        {"4,1,", {4, 1, 0, 0, 0, 0, 0, 300000}},
        // Long: fields past the eighth are ignored.
        {"4,2,3,4,5,6,7,8,9,10", {4, 2, 3, 4000, 5, 6, 7, 8000}},
        {" 6, 2,x,7s", {6, 2, 0, 7000, 0, 0, 0, 300000}},
        {"4,1,1,1,1,1,1,0", {4, 1, 1, 1000, 1, 1, 1, 300000}},
        {"4,1,1,1,1,1,1,-5", {4, 1, 1, 1000, 1, 1, 1, 300000}},
        {"4,1,1,-2,1,1,1,1", {4, 1, 1, -2000, 1, 1, 1, 1000}},
        // Overflow: seconds are converted in 64 bits and then limited, so a
        // large time-out stays large instead of wrapping to the fallback.
        {"4,1,1,2147484,1,1,1,2147484", {4, 1, 1, INT_MAX, 1, 1, 1, INT_MAX}},
        {"4,1,1,1,1,1,1,4294968", {4, 1, 1, 1000, 1, 1, 1, INT_MAX}},
        {"99999999999,1,1,-99999999999,1,1,1,99999999999999999999",
         {INT_MAX, 1, 1, INT_MIN, 1, 1, 1, INT_MAX}},
        // 2^32 + 1 is not 1.
        {"4294967297,4294967297", {INT_MAX, INT_MAX, 0, 0, 0, 0, 0, 300000}},
        // A first field that is not positive changes nothing.
        {"0,9,9,9,9,9,9,9", {}},
        {"-1,9,9,9,9,9,9,9", {}},
        {"", {}},
        {"abc", {}},
        {",5", {}},
        {nullptr, {}},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.text ? row.text : "(null)");
        CRecordingHost host;
        CVpnMain main(&host);
        main.SetVpnConfig(row.text);
        std::vector<int32_t> want = row.want.empty() ? kDefaults : row.want;
        EXPECT_EQ(Settings(main), want);
        EXPECT_EQ(g_nMaxBufIpPackCount.load(), want[5]);
        EXPECT_EQ(main.GetDirectionConnection(), want[1]);
    }
}

TEST(VpnConfig, RequestSettingsApplyAndLaterStringsReplaceThem) {
    CRecordingHost host;
    CVpnMain main(&host);
    static const char kRequest[] = "{\"vpn_config\":\"7,3,1,2,3,60,1,9\"}";
    main.BeginConnect(kRequest, sizeof kRequest);
    EXPECT_EQ(Settings(main), (std::vector<int32_t>{7, 3, 1, 2000, 3, 60, 1, 9000}));
    EXPECT_EQ(g_nMaxBufIpPackCount.load(), 60);
    main.SetVpnConfig("0");
    EXPECT_EQ(Settings(main), (std::vector<int32_t>{7, 3, 1, 2000, 3, 60, 1, 9000}));
    main.SetVpnConfig("2,1,1,1,1,10,1,1");
    EXPECT_EQ(g_nMaxBufIpPackCount.load(), 10);
}

}  // namespace
