// The firewall helpers: iptables, ip6tables and their -save forms through
// plat's process layer, and the queue list under /proc.
#include "tests/netns/firewall_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "plat/process.h"

namespace netns {

namespace {

std::vector<std::string> With(const Prefix& prefix, std::vector<std::string> argv) {
    std::vector<std::string> all = prefix;
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

}  // namespace

int Output(const std::vector<std::string>& argv, std::string* out) {
    out->clear();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    plat::SpawnOptions options;
    options.stdoutFd = fds[1];
    plat::Process p;
    int r = plat::SpawnProcess(argv[0], argv, options, &p);
    close(fds[1]);
    if (r == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof(buf))) > 0) out->append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (r != 0) return -1;
    int code = -1;
    if (plat::WaitProcess(&p, -1, &code) != 0) return -1;
    return code;
}

std::string MangleListing(bool v6, const Prefix& prefix) {
    std::string text;
    Output(With(prefix, {v6 ? "ip6tables-save" : "iptables-save", "-t", "mangle"}), &text);
    std::istringstream in(text);
    std::string line, kept;
    static const std::regex counter(R"(\[\d+:\d+\])");
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        kept += std::regex_replace(line, counter, "[0:0]") + "\n";
    }
    return kept;
}

std::vector<std::string> ChainRules(bool v6, const std::string& chain, const Prefix& prefix) {
    std::string text;
    std::vector<std::string> lines;
    if (Output(With(prefix, {v6 ? "ip6tables" : "iptables", "-w", "-t", "mangle", "-S", chain}), &text) != 0)
        return lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

int64_t RuleCounter(bool v6, const std::string& chain, int n, const Prefix& prefix) {
    std::string text;
    if (Output(With(prefix, {v6 ? "ip6tables" : "iptables", "-w", "-t", "mangle", "-L", chain, "-v", "-x",
                             "-n", "--line-numbers"}),
               &text) != 0)
        return -1;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int num = 0;
        int64_t packets = 0;
        if (fields >> num >> packets && num == n) return packets;
    }
    return -1;
}

bool QueueBound(uint16_t num, const Prefix& prefix) {
    std::string text;
    Output(With(prefix, {"cat", "/proc/net/netfilter/nfnetlink_queue"}), &text);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int q = -1;
        if (fields >> q && q == num) return true;
    }
    return false;
}

}  // namespace netns
