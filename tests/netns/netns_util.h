// Helpers of the namespace tests: a network namespace of the test's own and
// the `ip` program run with an argv array inside it.
//
// The namespace is made with unshare(CLONE_NEWNET) by the test process (each
// case runs as a process of its own). It has no name and no mount, so it
// cannot outlive the test: the kernel removes it, with every link, address
// and route in it, when the last process in it ends, also after a failed
// assertion, an abort or a kill. Nothing in it reaches the machine's own
// network.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plat/process.h"

namespace netns {

// Moves the calling process into a new network namespace and sets its
// loopback up. False with the reason when the process lacks the rights
// (CAP_SYS_ADMIN and CAP_NET_ADMIN); any other failure is fatal.
bool EnterOwnNamespace(std::string* why);

// The same, in a mount namespace of its own too, with sysfs mounted anew on
// /sys so that /sys/class/net shows this network namespace's interfaces.
// The mounts are private and go with the process.
bool EnterOwnNamespaceWithSysfs(std::string* why);

// Runs ip with args in the current namespace; its exit code.
int Ip(const std::vector<std::string>& args);

// The interface index of name, 0 when it does not exist.
int IfIndex(const char* name);

// An ICMP echo request from src to dst (network order) with identifier id,
// sequence 1 and 16 bytes of data, its checksums set.
std::vector<uint8_t> EchoRequest(uint32_t src, uint32_t dst, uint16_t id);
// True when the n bytes at p are an IPv4 ICMP echo reply from src to dst
// with identifier id.
bool IsEchoReply(const uint8_t* p, long n, uint32_t src, uint32_t dst, uint16_t id);

// The whole content of the file at path; "" when it cannot be read.
std::string ReadAll(const std::string& path);

// Polls pred every 20 ms until it holds (true) or ms have passed (false).
bool WaitFor(const std::function<bool()>& pred, int ms);

// A program started in the background, killed at the end.
struct Background {
    plat::Process proc;
    ~Background() { Stop(); }
    // Output and errors to outFd when it is not -1; env holds "NAME=value"
    // entries the program gets on top of this process's environment.
    bool Start(const std::vector<std::string>& argv, int outFd = -1,
               const std::vector<std::string>& env = {});
    void Stop();
};

// A file the test's programs write their output to, read back as a whole.
struct LogFile {
    std::string path;
    int fd = -1;
    bool Open(const std::string& p);
    std::string Text() const { return ReadAll(path); }
    ~LogFile();
};

}  // namespace netns

// Enters an own namespace (with its own sysfs) or skips the test when the
// rights are missing.
#define VELMIO_NETNS_OR_SKIP()                                                \
    do {                                                                      \
        std::string velmioWhy;                                                \
        if (!netns::EnterOwnNamespace(&velmioWhy)) GTEST_SKIP() << velmioWhy; \
    } while (0)

#define VELMIO_NETNS_SYSFS_OR_SKIP()                                                   \
    do {                                                                               \
        std::string velmioWhy;                                                         \
        if (!netns::EnterOwnNamespaceWithSysfs(&velmioWhy)) GTEST_SKIP() << velmioWhy; \
    } while (0)
