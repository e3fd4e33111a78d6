// Commands 112 and 113: the "sha:" A ":" B text, and what reaches the table.
#include "app/DownCmds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kxLib/kxCodec.h"
#include "kxLib/tests/kxTestDir.h"
#include "plat/file.h"

namespace {

// Runs the two command handlers on text payloads and watches them from both ends: a link stub
// counts the requests sent, and a callback keeps each report meant for the page. The first test
// covers the split alone. The second puts a table over a temporary folder, so that directory
// listings show whether a refused command left a file behind.
class CountingLink : public IDownLink {
public:
    int64_t Now() override { return 5000000; }
    bool SendDownRequest(const NodePairs&) override {
        ++sent;
        return true;
    }
    int sent = 0;
};

std::string Sha(const std::string& s) {
    return std::string(KxWideToUtf8(Sha256Hex(s.data(), s.size()).c_str()).c_str());
}

TEST(DownCmds, SplitTable) {
    struct Row {
        std::string text;
        bool ok;
        const char* a;
        const char* b;
    };
    // Length 12 keeps the zero byte after the 11 characters of "sha:abc:123", and B must still be
    // "123". B runs from the first colon after the prefix to the end, so "sha:abc:1:2" gives
    // "1:2".
    const Row kRows[] = {
        {std::string("sha:abc:123\0", 12), true, "abc", "123"},
        {"sha:abc:123", true, "abc", "123"},
        {"sha:abc:now", true, "abc", "now"},
        {"sha:abc:1:2", true, "abc", "1:2"},
        {"sha::", true, "", ""},
        {"abc:123", false, "", ""},
        {"sha:abc", false, "", ""},
        {"", false, "", ""},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.text);
        std::string a, b;
        EXPECT_EQ(SplitShaCommand(r.text, &a, &b), r.ok);
        if (r.ok) {
            EXPECT_EQ(a, r.a);
            EXPECT_EQ(b, r.b);
        }
    }
}

TEST(DownCmds, BadNamesAndSizesLeaveTheTreeAlone) {
    KxTestDir dir;
    const std::string folder = dir / "p/";
    plat::MakeDir(folder.c_str(), 0700);
    CountingLink link;
    std::vector<std::string> page;
    CDownShaFileS table(folder, &link, [&](int, const void* p, int n) {
        page.emplace_back(static_cast<const char*>(p), static_cast<size_t>(n));
    });
    const std::string good = Sha("x");
    // The size cases use a well-formed name, so only the size can get them refused; 2147483648 is
    // one more than a signed 32-bit integer holds.
    for (const std::string& text :
         {std::string("sha:../../.bashrc:10"), "sha:" + std::string(64, 'z') + ":10", "sha:" + good + ":0",
          "sha:" + good + ":-5", "sha:" + good + ":2147483648", "sha:" + good + ": 10",
          "sha:" + good + ":1e3"}) {
        OnCmdDownShaFile(&table, text + '\0');
        OnCmdDownShaState(&table, text + '\0');
    }
    std::vector<std::string> names;
    plat::ListDir(dir.path().c_str(), &names);
    EXPECT_EQ(names, std::vector<std::string>{"p"});
    // names still holds "p" here, so the empty check relies on ListDir replacing the old content.
    plat::ListDir(folder.c_str(), &names);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(link.sent, 0);
    EXPECT_TRUE(page.empty());

    // A good one asks its packs; a stored complete file reports at once.
    OnCmdDownShaFile(&table, "sha:" + good + ":5000" + '\0');
    EXPECT_EQ(link.sent, 2);
    const std::string file(5000, 'f');
    WriteText(folder + Sha(file), file);
    OnCmdDownShaFile(&table, "sha:" + Sha(file) + ":5000");
    ASSERT_EQ(page.size(), 1u);
    // 5000 bytes count as two whole 4096-byte blocks, hence 8192.
    EXPECT_NE(page[0].find("\"down\" : \"8192\""), std::string::npos);
    EXPECT_EQ(link.sent, 2);
    OnCmdDownShaState(&table, "sha:" + Sha(file) + ":5000");
    EXPECT_EQ(page.size(), 2u);
}

}  // namespace
