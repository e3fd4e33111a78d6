// The namespaces of the tunnel's end-to-end runs (see netnsTopology.h).
#include "app/demo/netnsTopology.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "kxLib/kxChildProcess.h"
#include "kxLib/kxString.h"

std::string NetnsProgram(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
        if (access((dir + name).c_str(), X_OK) == 0) return dir + name;
    return name;
}

NetnsRunOutput NetnsRun(const std::vector<std::string>& argv, int timeoutMs) {
    NetnsRunOutput out;
    if (argv.empty()) return out;
    const std::string exe = argv[0].find('/') == std::string::npos ? NetnsProgram(argv[0]) : argv[0];
    std::vector<CKxStringW> args;
    for (size_t i = 1; i < argv.size(); ++i) args.push_back(KxUtf8ToWide(argv[i].c_str()));
    CKxStringA text = RunProcessCapture(KxUtf8ToWide(exe.c_str()), args, false, nullptr, nullptr, &out.code,
                                        static_cast<uint32_t>(timeoutMs));
    out.text.assign(text.c_str(), static_cast<size_t>(text.GetLength()));
    return out;
}

namespace {

// Kills every process in namespace ns, then removes it.
void RemoveNamespace(const std::string& ns) {
    NetnsRunOutput pids = NetnsRun({"ip", "netns", "pids", ns}, 5000);
    std::istringstream in(pids.text);
    for (int pid; in >> pid;) kill(pid, SIGKILL);
    NetnsRun({"ip", "netns", "del", ns}, 5000);
}

// Namespaces named as Build names them ("vm" pid and one letter) whose
// process is gone: left by a run whose watcher was killed along with it.
void RemoveStaleNamespaces() {
    std::istringstream in(NetnsRun({"ip", "netns", "list"}, 5000).text);
    for (std::string line; std::getline(in, line);) {
        const std::string name = line.substr(0, line.find(' '));
        if (name.size() < 4 || name.compare(0, 2, "vm") != 0 || !strchr("cgrfh", name.back())) continue;
        const std::string digits = name.substr(2, name.size() - 3);
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
        if (kill(std::stoi(digits), 0) != 0 && errno == ESRCH) RemoveNamespace(name);
    }
}

}  // namespace

bool CNetnsTopology::StartWatcher() {
    int watch[2], done[2];
    if (pipe2(watch, O_CLOEXEC) != 0) return false;
    if (pipe2(done, O_CLOEXEC) != 0) {
        close(watch[0]);
        close(watch[1]);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // The watcher leaves this process's tree (its parent ends at once),
        // so that a test runner killing the tree on a time-out spares it.
        if (fork() != 0) _exit(0);
        close(watch[1]);
        close(done[0]);
        // The read end ends only when every copy of the write end is closed:
        // with this process at the latest.
        char c;
        while (read(watch[0], &c, 1) != 0) {
        }
        for (const std::string& n : m_names) RemoveNamespace(n);
        _exit(0);
    }
    close(watch[0]);
    close(done[1]);
    if (pid < 0) {
        close(watch[1]);
        close(done[0]);
        return false;
    }
    waitpid(pid, nullptr, 0);
    m_nWatchPipe = watch[1];
    m_nDonePipe = done[0];
    return true;
}

bool CNetnsTopology::Build(std::string* why) {
    const std::string base = "vm" + std::to_string(getpid());
    m_names.clear();
    for (const char* r : {"c", "g", "r", "f", "h"}) m_names.push_back(base + r);
    RemoveStaleNamespaces();
    if (!StartWatcher()) {
        *why = "no watcher process";
        return false;
    }
    const std::string &c = Cli(), &g = Gw(), &r = Rly(), &f = Far(), &h = Home();
    std::vector<std::vector<std::string>> steps;
    for (const std::string& n : m_names) steps.push_back({"netns", "add", n});
    for (const std::string& n : m_names) steps.push_back({"-n", n, "link", "set", "lo", "up"});
    const std::vector<std::vector<std::string>> links = {
        {"link", "add", "vc0", "netns", c, "type", "veth", "peer", "name", "vg0", "netns", g},
        {"link", "add", "vr0", "netns", r, "type", "veth", "peer", "name", "vg1", "netns", g},
        {"link", "add", "vf0", "netns", f, "type", "veth", "peer", "name", "vg2", "netns", g},
        {"link", "add", "vh0", "netns", h, "type", "veth", "peer", "name", "vg3", "netns", g},
        {"-n", c, "addr", "add", "172.31.1.2/24", "dev", "vc0"},
        {"-n", g, "addr", "add", "172.31.1.1/24", "dev", "vg0"},
        {"-n", g, "addr", "add", "172.31.2.1/24", "dev", "vg1"},
        {"-n", g, "addr", "add", "172.31.3.1/24", "dev", "vg2"},
        {"-n", g, "addr", "add", "172.31.4.1/24", "dev", "vg3"},
        {"-n", r, "addr", "add", "172.31.2.2/24", "dev", "vr0"},
        {"-n", f, "addr", "add", "172.31.3.2/24", "dev", "vf0"},
        {"-n", h, "addr", "add", "172.31.4.2/24", "dev", "vh0"},
        {"-n", c, "link", "set", "vc0", "up"},
        {"-n", g, "link", "set", "vg0", "up"},
        {"-n", g, "link", "set", "vg1", "up"},
        {"-n", g, "link", "set", "vg2", "up"},
        {"-n", g, "link", "set", "vg3", "up"},
        {"-n", r, "link", "set", "vr0", "up"},
        {"-n", f, "link", "set", "vf0", "up"},
        {"-n", h, "link", "set", "vh0", "up"},
        {"-n", c, "route", "add", "default", "via", "172.31.1.1"},
        {"-n", r, "route", "add", "default", "via", "172.31.2.1"},
        {"-n", f, "route", "add", "default", "via", "172.31.3.1"},
        {"-n", h, "route", "add", "default", "via", "172.31.4.1"},
        {"-n", g, "route", "add", "10.77.0.0/24", "via", "172.31.2.2"},
    };
    steps.insert(steps.end(), links.begin(), links.end());
    for (const auto& s : steps) {
        std::vector<std::string> argv = {"ip"};
        argv.insert(argv.end(), s.begin(), s.end());
        NetnsRunOutput o = NetnsRun(argv, 10000);
        if (o.code != 0) {
            *why = "failed:";
            for (const std::string& a : argv) *why += " " + a;
            *why += ": " + o.text;
            return false;
        }
    }
    for (const std::string& n : {g, r})
        if (NetnsRun(Exec(n, {"sysctl", "-qw", "net.ipv4.ip_forward=1"})).code != 0) {
            *why = "ip_forward in " + n;
            return false;
        }
    return true;
}

void CNetnsTopology::Remove() {
    for (const std::string& n : m_names) RemoveNamespace(n);
    m_names.clear();
    if (m_nWatchPipe >= 0) close(m_nWatchPipe);
    m_nWatchPipe = -1;
    if (m_nDonePipe >= 0) {
        // A later Build of this process reuses the names: the watcher's
        // removal must be over by then.
        pollfd pfd = {m_nDonePipe, POLLIN, 0};
        char c;
        while (poll(&pfd, 1, 20000) > 0 && read(m_nDonePipe, &c, 1) > 0) {
        }
        close(m_nDonePipe);
    }
    m_nDonePipe = -1;
}

std::vector<std::string> CNetnsTopology::Exec(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {NetnsProgram("ip"), "netns", "exec", ns});
    return argv;
}

std::string CNetnsTopology::Routes(const std::string& ns) {
    return NetnsRun({"ip", "-n", ns, "route", "show", "table", "main"}).text;
}

bool CNetnsTopology::Enter(const std::string& ns, int* back) {
    *back = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = *back >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    if (!ok && *back >= 0) close(*back);
    return ok;
}

bool CNetnsTopology::Leave(int back) {
    const bool ok = setns(back, CLONE_NEWNET) == 0;
    close(back);
    return ok;
}
