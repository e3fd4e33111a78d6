// The namespace helpers: unshare, then `ip` through plat's process layer.
#include "tests/netns/netns_util.h"

#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <cstdint>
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

uint16_t Checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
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

// An ICMP echo request from src to dst with identifier id.
std::vector<uint8_t> EchoRequest(uint32_t src, uint32_t dst, uint16_t id) {
    std::vector<uint8_t> p(20 + 8 + 16, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = 1;
    memcpy(&p[12], &src, 4);
    memcpy(&p[16], &dst, 4);
    uint16_t c = Checksum(p.data(), 20);
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
    p[20] = 8;
    p[24] = static_cast<uint8_t>(id >> 8);
    p[25] = static_cast<uint8_t>(id);
    p[27] = 1;
    for (size_t i = 28; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
    c = Checksum(&p[20], p.size() - 20);
    p[22] = static_cast<uint8_t>(c >> 8);
    p[23] = static_cast<uint8_t>(c);
    return p;
}

bool IsEchoReply(const uint8_t* p, long n, uint32_t src, uint32_t dst, uint16_t id) {
    if (n < 28 || (p[0] >> 4) != 4 || p[9] != 1) return false;
    uint32_t s, d;
    memcpy(&s, p + 12, 4);
    memcpy(&d, p + 16, 4);
    const int ihl = (p[0] & 15) * 4;
    return s == src && d == dst && p[ihl] == 0 && (p[ihl + 4] << 8 | p[ihl + 5]) == id;
}

}  // namespace netns

namespace netns {

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool WaitFor(const std::function<bool()>& pred, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool Background::Start(const std::vector<std::string>& argv, int outFd, const std::vector<std::string>& env) {
    plat::SpawnOptions opt;
    opt.stdoutFd = outFd;
    opt.stderrFd = outFd;
    opt.env = env;
    return plat::SpawnProcess(argv[0], argv, opt, &proc) == 0;
}

void Background::Stop() {
    if (proc.pid > 0 && plat::ProcessRunning(&proc)) plat::SignalProcess(proc, SIGKILL);
    if (proc.pid > 0) plat::WaitProcess(&proc, 5000, nullptr);
    plat::ReleaseProcess(&proc);
}

bool LogFile::Open(const std::string& p) {
    path = p;
    fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return fd >= 0;
}

LogFile::~LogFile() {
    if (fd >= 0) close(fd);
}

}  // namespace netns
