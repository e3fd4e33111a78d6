// The namespace helpers: unshare, then `ip` through plat's process layer.
#include "tests/netns/netns_util.h"

#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat/process.h"

namespace netns {

namespace {

std::string IpProgram() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0) return p;
    return "ip";
}

}  // namespace

bool EnterOwnNamespace(std::string* why) {
    if (unshare(CLONE_NEWNET) != 0) {
        if (errno == EPERM) {
            *why = "needs CAP_SYS_ADMIN and CAP_NET_ADMIN (run as root) for its own network namespace";
            return false;
        }
        std::fprintf(stderr, "unshare(CLONE_NEWNET): %s\n", std::strerror(errno));
        std::abort();
    }
    if (Ip({"link", "set", "lo", "up"}) != 0) {
        std::fprintf(stderr, "ip link set lo up failed\n");
        std::abort();
    }
    return true;
}

bool EnterOwnNamespaceWithSysfs(std::string* why) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        if (errno == EPERM) {
            *why =
                "needs CAP_SYS_ADMIN and CAP_NET_ADMIN (run as root) for its own network and mount "
                "namespaces";
            return false;
        }
        std::fprintf(stderr, "unshare(CLONE_NEWNET | CLONE_NEWNS): %s\n", std::strerror(errno));
        std::abort();
    }
    // Nothing mounted here may reach the machine's own mount table.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        std::fprintf(stderr, "mounting sysfs in the own namespace: %s\n", std::strerror(errno));
        std::abort();
    }
    if (Ip({"link", "set", "lo", "up"}) != 0) {
        std::fprintf(stderr, "ip link set lo up failed\n");
        std::abort();
    }
    return true;
}

int Ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    plat::Process p;
    if (plat::SpawnProcess(IpProgram(), argv, nullptr, &p) != 0) return -1;
    int code = -1;
    if (plat::WaitProcess(&p, -1, &code) != 0) return -1;
    return code;
}

int IfIndex(const char* name) {
    return static_cast<int>(if_nametoindex(name));
}

}  // namespace netns
