// The home-region writer's cut of ranges into CIDR blocks, and the build
// tool's refusals.
#include "tunnel/mklists/ListWriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "plat/process.h"

namespace {

struct Rec {
    uint32_t addr, mask;
};

std::vector<Rec> Records(const std::vector<uint8_t>& bytes) {
    std::vector<Rec> out;
    auto u32 = [&](size_t at) {
        return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
               uint32_t{bytes[at + 3]} << 24;
    };
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) out.push_back({u32(i), u32(i + 4)});
    return out;
}

TEST(RegionListWriter, CutsRangesIntoTheFewestBlocks) {
    std::vector<uint8_t> bytes;
    // 1.0.1.0 - 1.0.3.255, with a touching and an overlapping range.
    mklists::BuildRegionList({{0x01000200, 0x010002FF}, {0x01000100, 0x010001FF}, {0x01000280, 0x010003FF}},
                             &bytes);
    auto recs = Records(bytes);
    ASSERT_EQ(2u, recs.size());
    EXPECT_EQ(0x01000100u, recs[0].addr);
    EXPECT_EQ(0xFFFFFF00u, recs[0].mask);
    EXPECT_EQ(0x01000200u, recs[1].addr);
    EXPECT_EQ(0xFFFFFE00u, recs[1].mask);

    mklists::BuildRegionList({{0, 0xFFFFFFFF}}, &bytes);
    recs = Records(bytes);
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ(0u, recs[0].mask);
    mklists::BuildRegionList({{0xFFFFFFFF, 0xFFFFFFFF}}, &bytes);
    ASSERT_EQ(1u, Records(bytes).size());
    EXPECT_EQ(0xFFFFFFFFu, Records(bytes)[0].mask);
}

TEST(RegionListWriter, BlocksCoverExactlyTheRanges) {
    std::mt19937 rng(106);
    for (int round = 0; round < 50; ++round) {
        // Ranges inside a 64 Ki space, so that every address can be checked.
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        std::vector<bool> in(65536);
        for (int i = 0; i < 12; ++i) {
            uint32_t lo = rng() % 65536, hi = std::min<uint32_t>(65535, lo + rng() % 5000);
            ranges.emplace_back(0x0A000000 + lo, 0x0A000000 + hi);
            for (uint32_t a = lo; a <= hi; ++a) in[a] = true;
        }
        std::vector<uint8_t> bytes;
        mklists::BuildRegionList(ranges, &bytes);
        std::vector<int> covered(65536);
        uint32_t prev = 0;
        for (const Rec& r : Records(bytes)) {
            ASSERT_EQ(0u, r.addr & ~r.mask);
            ASSERT_GT(r.addr, prev);  // ascending
            prev = r.addr;
            for (uint64_t a = r.addr; a <= (r.addr | ~r.mask); ++a) ++covered[a - 0x0A000000];
        }
        for (uint32_t a = 0; a < 65536; ++a) ASSERT_EQ(in[a] ? 1 : 0, covered[a]) << a;
    }
}

TEST(RegionListWriter, BlocksWithHostBitsAreRefused) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_FALSE(mklists::BuildRegionBlocks({{0x01000101, 24}}, &bytes, &error));
    EXPECT_FALSE(mklists::BuildRegionBlocks({{0x01000100, 33}}, &bytes, &error));
    ASSERT_TRUE(mklists::BuildRegionBlocks({{0x3A000000, 8}, {0x01000100, 24}}, &bytes, &error));
    EXPECT_EQ(0x01000100u, Records(bytes)[0].addr);  // sorted
}

int RunTool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"velmio-mklists"};
    argv.insert(argv.end(), args.begin(), args.end());
    plat::Process p;
    if (plat::SpawnProcess(VELMIO_MKLISTS, argv, nullptr, &p) != 0) return -1;
    int code = -1;
    plat::WaitProcess(&p, -1, &code);
    return code;
}

TEST(MklistsTool, WritesListsAndRefusesBadEntries) {
    auto dir = std::filesystem::temp_directory_path() / ("velmio-mklists-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "white.txt") << "# ours\nbaidu.com\n\n  qq.com \n";
    std::ofstream(dir / "black.txt") << "google.com\n";
    std::ofstream(dir / "blocks.txt") << "1.0.1.0/24\n58.0.0.0/8\n";
    std::ofstream(dir / "bad-name.txt") << "Google.com\n";
    std::ofstream(dir / "bad-block.txt") << "1.0.1.1/24\n";
    const std::string out = (dir / "out").string();
    std::filesystem::create_directories(out);
    EXPECT_EQ(0, RunTool({"--white", (dir / "white.txt").string(), "--black", (dir / "black.txt").string(),
                          "--region-cidr", (dir / "blocks.txt").string(), "--out-dir", out}));
    EXPECT_EQ(16u, std::filesystem::file_size(dir / "out" / "106"));
    EXPECT_TRUE(std::filesystem::exists(dir / "out" / "104"));
    EXPECT_TRUE(std::filesystem::exists(dir / "out" / "105"));
    EXPECT_EQ(1, RunTool({"--white", (dir / "bad-name.txt").string(), "--out-dir", out}));
    EXPECT_EQ(1, RunTool({"--region-cidr", (dir / "bad-block.txt").string(), "--out-dir", out}));
    EXPECT_EQ(
        1, RunTool({"--white", (dir / "white.txt").string(), "--out-dir", out, "--embed", out + "/x.cpp"}));
    std::filesystem::remove_all(dir);
}

}  // namespace
