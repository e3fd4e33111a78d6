// velmio: one executable for every role, chosen by the first argument.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/CrashReport.h"
#include "app/MainRole.h"
#include "app/TunnelRole.h"
#include "app/WebViewRole.h"
#include "kxLib/kxConstants.h"
#include "service/MachineId.h"
#include "service/ProcConfig.h"
#include "service/Settings.h"

int main(int argc, char** argv) {
    // The reporter of a crashed copy of this program does nothing else.
    if (argc >= 2 && strcmp(argv[1], kx::kCrashReporterSwitch) == 0) return RunCrashReporter();
    InstallCrashHandler();
    // Every role finds its machine id and reads the user id first, before
    // anything else can ask for them (a tunnel started for a user takes its
    // parent's id in their place).
    GetMachineId();
    GetProcessUserId();
    const char* role = argc >= 2 ? argv[1] : "";
    if (strcmp(role, kTunnelSwitch) == 0)
        return RunTunnelRole(std::vector<std::string>(argv + 2, argv + argc));
    if (strcmp(role, kWebViewSwitchA) == 0)
        return RunWebViewRole(std::vector<std::string>(argv + 2, argv + argc));
    if (strcmp(role, "/delete_configs") == 0) {
        CProcConfig::GetInstance()->DeleteConfigs();
        return 0;
    }
    const std::vector<std::string> rest(argv + std::min(argc, 2), argv + argc);
    if (strcmp(role, "/dns") == 0) return RunDnsTool(rest);
    if (strcmp(role, "/ddns") == 0) return RunDdnsTool(rest);
    if (strcmp(role, "/crash") == 0) return RunCrashTool(rest);
    // "/delete_configs2" goes on as the main process once the configuration is gone.
    if (strcmp(role, "/delete_configs2") == 0) CProcConfig::GetInstance()->DeleteConfigs();
    return RunMainRole();
}
