// The configuration roles of the executable: "/delete_configs" removes the
// product folder and ends; "/delete_configs2" removes it and goes on as the
// main process; neither removes a home folder given as the product folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "kxLib/tests/kxTestDir.h"
#include "plat/process.h"

namespace {

// Runs the executable with one role switch and VELMIO_HOME; its exit code.
int RunRole(const char* role, const std::string& product, const std::string& home) {
    plat::SpawnOptions opt;
    opt.env = {"VELMIO_HOME=" + product, "HOME=" + home, "VELMIO_LOG_PORT=9"};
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
        int code;  // "/delete_configs2" then runs the main role, not built yet
    } cases[] = {{"/delete_configs", 0}, {"/delete_configs2", 2}};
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
