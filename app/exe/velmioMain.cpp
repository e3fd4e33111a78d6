// velmio: one executable for every role, chosen by the first argument.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/TunnelRole.h"

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], kTunnelSwitch) == 0)
        return RunTunnelRole(std::vector<std::string>(argv + 2, argv + argc));
    fprintf(stderr, "velmio: role not built yet\n");
    return 2;
}
