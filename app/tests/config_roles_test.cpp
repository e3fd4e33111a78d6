// The configuration roles of the executable: "/delete_configs" removes the
// product folder and ends; "/delete_configs2" removes it and goes on as the
// main process (a stand-in page closes it at once); neither removes a home folder given as the product
// folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "kxLib/tests/kxTestDir.h"
#include "plat/process.h"

namespace {

// Runs the executable with one role switch and VELMIO_HOME; its exit code.
int RunRole(const char* role, const std::string& product, const std::string& home) {
    // "/delete_configs2" goes on as the main process: in a runtime folder of
    // its own, with a stand-in page that closes at once.
    const std::string run = home + ".run";
    mkdir(run.c_str(), 0700);
    plat::SpawnOptions opt;
    opt.env = {"VELMIO_HOME=" + product,
               "HOME=" + home,
               "VELMIO_LOG_PORT=9",
               "XDG_RUNTIME_DIR=" + run,
               std::string("VELMIO_WEBVIEW_EXE=") + VELMIO_ROLE_PEER_EXE,
               "ROLE_PEER_SEND=99",
               "ROLE_PEER_EXIT_AFTER_SEND_MS=100",
               "VELMIO_MESSAGE_LOG=" + home + ".box",
               "VELMIO_HOME_PAGE_HOST=",
               "DISPLAY="};  // no display: no tray icon, boxes to the log
    plat::Process p;
    if (plat::SpawnProcess(VELMIO_EXE, {"velmio", role}, opt, &p) != 0) return -1;
    int code = -1;
    if (plat::WaitProcess(&p, 20000, &code) != 0) return -1;
    return code;
}

bool Exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

TEST(ConfigRoles, DeleteConfigsRemovesTheProductFolder) {
    const struct {
        const char* role;
        int code;
    } cases[] = {{"/delete_configs", 0}, {"/delete_configs2", 0}};
    for (const auto& c : cases) {
        KxTestDir dir;
        const std::string product = dir / "velmio/";
        mkdir(product.c_str(), 0755);
        mkdir((product + "config").c_str(), 0755);
        WriteText(product + "config.ini", "[F]\nU=3\n");
        WriteText(product + "config/2202EFA3455110A6", "stored");
        EXPECT_EQ(RunRole(c.role, product, dir / "home"), c.code) << c.role;
        EXPECT_FALSE(Exists(product)) << c.role;
    }
}

TEST(ConfigRoles, DeleteConfigsLeavesHomeAlone) {
    KxTestDir dir;
    const std::string home = dir / "home/";
    mkdir(home.c_str(), 0755);
    WriteText(home + "precious", "p");
    EXPECT_EQ(RunRole("/delete_configs", home, home), 0);
    EXPECT_EQ(ReadText(home + "precious"), "p");
}

}  // namespace
