// The node commands run from the main process's queue into the manager.
#include "app/NodeCmds.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>

#include "app/HideWnd.h"
#include "app/SysInfo.h"
#include "kxLib/kxIocp.h"
#include "kxLib/tests/kxTestDir.h"
#include "proto/proSession.h"
#include "service/NodeConnectionS.h"
#include "tests/peer/nodePeer.h"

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

TEST(NodeCmds, PostedCrashLogCarriesTheMachineTexts) {
    KxTestDir home;
    setenv("VELMIO_HOME", home.path().c_str(), 1);
    // A made-up machine, so both reads of its texts agree.
    mkdir((home / "proc").c_str(), 0755);
    WriteText(home / "proc/cpuinfo", "processor\t: 0\nmodel name\t: Example CPU\ncpu MHz\t: 3600.5\n");
    WriteText(home / "proc/meminfo", "MemTotal: 16694300 kB\nMemAvailable: 8912896 kB\n");
    WriteText(home / "os-release", "ID=debian\nVERSION_ID=12\n");
    setenv("VELMIO_PROC", (home / "proc").c_str(), 1);
    setenv("VELMIO_SYSFS", (home / "sys").c_str(), 1);
    setenv("VELMIO_OS_RELEASE", (home / "os-release").c_str(), 1);
    PRO_SetDefaultClientType(1);
    ASSERT_EQ(1, CKxIocp::GetInstance()->Create(2));
    peer::NodeServer server;
    ASSERT_EQ(0, server.Start());
    InstallNodeCommands();
    CNodeConnectionS* m = CNodeConnectionS::GetInstance();
    // Kept in crash.log until a DB node is ready, then posted.
    RunCmd(kCmdCrashReport, "a crash report");
    const std::string addr = server.Address();
    const size_t colon = addr.find(':');
    m->SetDbNode(("x ip:" + addr.substr(0, colon) + " port:" + addr.substr(colon + 1) +
                  " id:6 key:k area:a type:t end. y")
                     .c_str());
    peer::NodeEvent e;
    ASSERT_TRUE(server.WaitEvent([](const peer::NodeEvent& x) { return x.kind == peer::NodeEvent::kPostLog; },
                                 20000, &e));
    std::map<std::string, std::string> pairs(e.vtPairs.begin(), e.vtPairs.end());
    EXPECT_EQ("Example CPU 1 3600 total 15.92 GB (8.50 GB available) ", pairs["machine"]);
    const std::string os = std::string(KxWideToUtf8(GetSysInfo().GetOperation().c_str()).c_str());
    EXPECT_EQ(os, pairs["os_version"]);
    EXPECT_EQ("debian12", os.substr(0, 8));
    EXPECT_EQ("a crash report", pairs["log"]);
    m->Shutdown();
    server.Stop();
    for (const char* v : {"VELMIO_HOME", "VELMIO_PROC", "VELMIO_SYSFS", "VELMIO_OS_RELEASE"}) unsetenv(v);
}

}  // namespace
