// The node commands run from the main process's queue into the manager.
#include "app/NodeCmds.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/HideWnd.h"
#include "kxLib/tests/kxTestDir.h"
#include "service/NodeConnectionS.h"

namespace {

std::string Str(const std::string& s) {
    return std::string{static_cast<char>(s.size()), static_cast<char>(s.size() >> 8)} + s;
}

void RunCmd(int cmd, const std::string& data) {
    HideWndPostCmd(cmd, HideWndCopyToBuffer(data.data(), static_cast<int32_t>(data.size())), nullptr);
    HideWndRunCmds();
}

TEST(NodeCmds, TableReachesTheManager) {
    KxTestDir home;
    setenv("VELMIO_HOME", home.path().c_str(), 1);
    InstallNodeCommands();
    CNodeConnectionS* m = CNodeConnectionS::GetInstance();
    // No DB node: a request waits and its cancel removes it.
    RunCmd(kCmdSendToNode, Str("key") + Str("user_info") + Str("a") + Str("b"));
    EXPECT_EQ(1u, m->PendingCount());
    RunCmd(kCmdCancelSendToNode, Str("key"));
    EXPECT_EQ(0u, m->PendingCount());
    // A node text without its end marker does nothing.
    RunCmd(kCmdStartNode, std::string("ip:127.0.0.1 port:1 id:1 key:k area:a type:t", 44) + '\0');
    EXPECT_EQ(0u, m->NodeCount());
    // A crash report with no DB node lands in crash.log.
    RunCmd(kCmdCrashReport, "a crash report");
    EXPECT_EQ("a crash report", ReadText(home / "crash.log"));
    m->Shutdown();
    unsetenv("VELMIO_HOME");
}

}  // namespace
