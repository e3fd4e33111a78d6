// Linux packet queues: libnetfilter-queue's message builders over a libmnl
// socket, batches taken with recvmmsg and their verdicts sent in one
// sendmsg; the chains through iptables and ip6tables started with argv
// arrays; injectors on IPPROTO_RAW sockets.
#include "plat/pktqueue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/capability.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>

#include <libnetfilter_queue/libnetfilter_queue.h>

#include "plat/process.h"
#include "plat/tun.h"

namespace plat {

PacketQueueSetup DnsCaptureSetup() {
    PacketQueueSetup setup;
    setup.queueNum = kDnsQueueNum;
    setup.copyRange = kDnsCopyRange;
    setup.chain = kDnsChain;
    setup.match4 = {"-p", "udp", "--dport", "53"};
    setup.queue6 = true;
    setup.match6 = {"-p", "udp", "--dport", "53"};
    return setup;
}

bool HasCapNetRaw() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_NET_RAW / 32].effective & (1u << (CAP_NET_RAW % 32))) != 0;
}

int SetSocketMark(int fd, uint32_t mark) {
    return setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) == 0 ? 0 : -errno;
}

namespace {

// A firewall command may wait for the xtables lock (-w); past this it is
// taken as failed.
constexpr int64_t kCommandWaitMs = 15000;
// Room for the netlink and queue headers and attributes around a packet.
constexpr size_t kMessageRoom = 4096;
// Tries of "-D OUTPUT -j chain" when clearing: each removes one hook.
constexpr int kMaxUnhooks = 64;

std::string Dotted(uint32_t addr) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof(text));
    return text;
}

std::string Joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const std::string& a : argv) {
        if (!s.empty()) s += ' ';
        s += a;
    }
    return s;
}

// Runs program with "-w -t mangle" and args; its exit code, or -errno when it
// could not be run. On failure the command line, the code and the first
// line of its error output go into *error.
int RunFirewall(const std::string& program, const std::vector<std::string>& args, std::string* error) {
    std::vector<std::string> argv = {program, "-w", "-t", "mangle"};
    argv.insert(argv.end(), args.begin(), args.end());
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -errno;
    SpawnOptions options;
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    options.stdinFd = devNull;
    options.stdoutFd = devNull;
    options.stderrFd = pipeFds[1];
    Process proc;
    int r = SpawnProcess(program, argv, options, &proc);
    close(pipeFds[1]);
    if (devNull >= 0) close(devNull);
    std::string output;
    if (r == 0) {
        char buf[512];
        for (;;) {
            ssize_t n = read(pipeFds[0], buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (output.size() < 4096) output.append(buf, static_cast<size_t>(n));
        }
    }
    close(pipeFds[0]);
    if (r != 0) {
        if (error) *error = Joined(argv) + ": cannot run: " + strerror(-r);
        return r;
    }
    int code = -1;
    if (WaitProcess(&proc, kCommandWaitMs, &code) != 0) {
        SignalProcess(proc, SIGKILL);
        WaitProcess(&proc, -1, &code);
        ReleaseProcess(&proc);
        if (error) *error = Joined(argv) + ": no end after " + std::to_string(kCommandWaitMs) + " ms";
        return -ETIMEDOUT;
    }
    ReleaseProcess(&proc);
    if (code != 0 && error) {
        size_t eol = output.find('\n');
        *error = Joined(argv) + ": exit " + std::to_string(code);
        if (!output.empty()) *error += ": " + output.substr(0, eol);
    }
    return code;
}

std::vector<std::string> QueueTarget(const PacketQueueSetup& setup) {
    return {"-j", "NFQUEUE", "--queue-num", std::to_string(setup.queueNum), "--queue-bypass"};
}

std::vector<std::string> Rule4(const PacketQueueSetup& setup, uint32_t local) {
    std::string self = Dotted(local) + "/32";
    std::vector<std::string> rule = {"-s", self};
    for (const std::string& m : setup.match4) rule.push_back(m == kLocalToken ? self : m);
    for (const std::string& t : QueueTarget(setup)) rule.push_back(t);
    return rule;
}

std::vector<std::string> Rule6(const PacketQueueSetup& setup) {
    std::vector<std::string> rule = setup.match6;
    for (const std::string& t : QueueTarget(setup)) rule.push_back(t);
    return rule;
}

std::string MarkText(uint32_t mark) {
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%x", mark);
    return buf;
}

// Removes every hook of the chain and the chain itself; failures (nothing
// there) are expected and ignored.
void ClearChain(const std::string& program, const std::string& chain) {
    for (int i = 0; i < kMaxUnhooks; ++i)
        if (RunFirewall(program, {"-D", "OUTPUT", "-j", chain}, nullptr) != 0) break;
    RunFirewall(program, {"-F", chain}, nullptr);
    RunFirewall(program, {"-X", chain}, nullptr);
}

// Makes the chain with its two RETURN rules and the queue rule (when any).
int BuildChain(const std::string& program, const PacketQueueSetup& setup,
               const std::vector<std::string>* rule, std::string* error) {
    const std::string mark = MarkText(setup.mark);
    const std::vector<std::vector<std::string>> cmds = {
        {"-N", setup.chain},
        {"-A", setup.chain, "-o", "lo", "-j", "RETURN"},
        {"-A", setup.chain, "-m", "mark", "--mark", mark, "-j", "RETURN"},
    };
    for (const auto& c : cmds) {
        int r = RunFirewall(program, c, error);
        if (r != 0) return r < 0 ? r : -EIO;
    }
    if (rule) {
        std::vector<std::string> c = {"-A", setup.chain};
        c.insert(c.end(), rule->begin(), rule->end());
        int r = RunFirewall(program, c, error);
        if (r != 0) return r < 0 ? r : -EIO;
    }
    return 0;
}

class NfQueue final : public PacketQueue {
public:
    NfQueue(const PacketQueueSetup& setup, uint32_t local) : m_setup(setup), m_local(local) {}
    ~NfQueue() override { Close(); }

    int Open(std::string* error);
    int Receive(int ms, int wakeFd, std::vector<QueuedPacket>* out) override;
    int SetVerdicts(const PacketVerdict* verdicts, size_t n) override;
    int SetLocalAddress(uint32_t local, std::string* error) override;
    void Close() override;
    uint64_t Lost() const override { return m_lost.load(); }

private:
    int Config(void (*put)(nlmsghdr*, const NfQueue*), std::string* error);
    int Ack(uint32_t seq);
    void Parse(const uint8_t* data, size_t n, std::vector<QueuedPacket>* out);

    PacketQueueSetup m_setup;
    uint32_t m_local;
    mnl_socket* m_nl = nullptr;
    int m_fd = -1;
    uint32_t m_portId = 0;
    uint32_t m_seq = 0;
    bool m_rules = false;  // the chains are ours to remove
    size_t m_slot = 0;
    std::vector<uint8_t> m_buf;
    std::vector<mmsghdr> m_msgs;
    std::vector<iovec> m_iovs;
    std::vector<uint8_t> m_verdictBuf;
    std::atomic<uint64_t> m_lost{0};
    // Packets that came in while we waited for a configuration's answer:
    // accepted at once, as the rules that queued them are a dead run's.
    std::vector<uint32_t> m_early;
};

int NfQueue::Ack(uint32_t seq) {
    std::vector<uint8_t> buf(MNL_SOCKET_BUFFER_SIZE + m_slot);
    for (int tries = 0; tries < 1000; ++tries) {
        pollfd pfd{m_fd, POLLIN, 0};
        int p = poll(&pfd, 1, 2000);
        if (p < 0 && errno == EINTR) continue;
        if (p <= 0) return p == 0 ? -ETIMEDOUT : -errno;
        ssize_t n = recv(m_fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno == ENOBUFS) continue;
            return -errno;
        }
        size_t left = static_cast<size_t>(n);
        for (auto* nlh = reinterpret_cast<nlmsghdr*>(buf.data()); mnl_nlmsg_ok(nlh, static_cast<int>(left));
             nlh = mnl_nlmsg_next(nlh, reinterpret_cast<int*>(&left))) {
            if (nlh->nlmsg_type == NLMSG_ERROR && nlh->nlmsg_seq == seq) {
                auto* e = static_cast<nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
                return e->error;
            }
            if ((nlh->nlmsg_type & 0xff) == NFQNL_MSG_PACKET) {
                nlattr* attr[NFQA_MAX + 1] = {};
                if (nfq_nlmsg_parse(nlh, attr) >= 0 && attr[NFQA_PACKET_HDR]) {
                    auto* ph =
                        static_cast<nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
                    m_early.push_back(ntohl(ph->packet_id));
                }
            }
        }
    }
    return -ETIMEDOUT;
}

int NfQueue::Config(void (*put)(nlmsghdr*, const NfQueue*), std::string* error) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, m_setup.queueNum);
    nlh->nlmsg_flags |= NLM_F_ACK;
    nlh->nlmsg_seq = ++m_seq;
    put(nlh, this);
    if (mnl_socket_sendto(m_nl, nlh, nlh->nlmsg_len) < 0) {
        int r = -errno;
        if (error) *error = std::string("queue configuration: ") + strerror(errno);
        return r;
    }
    int r = Ack(nlh->nlmsg_seq);
    if (r != 0 && error) *error = "queue " + std::to_string(m_setup.queueNum) + ": " + strerror(-r);
    return r;
}

int NfQueue::Open(std::string* error) {
    if (!HasCapNetAdmin()) {
        if (error) *error = "CAP_NET_ADMIN missing: the packet queue cannot be bound";
        return -EPERM;
    }
    for (const std::string& p : {m_setup.iptables, m_setup.ip6tables}) {
        if (access(p.c_str(), X_OK) != 0) {
            int r = -errno;
            if (error) *error = p + ": " + strerror(errno);
            return r;
        }
    }
    m_slot = m_setup.copyRange + kMessageRoom;
    m_nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!m_nl) {
        int r = -errno;
        if (error) *error = std::string("netfilter socket: ") + strerror(errno);
        return r;
    }
    if (mnl_socket_bind(m_nl, 0, MNL_SOCKET_AUTOPID) < 0) {
        int r = -errno;
        if (error) *error = std::string("netfilter socket bind: ") + strerror(errno);
        return r;
    }
    m_fd = mnl_socket_get_fd(m_nl);
    m_portId = mnl_socket_get_portid(m_nl);
    int size = kPacketQueueRcvBuf;
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    int one = 1;
    setsockopt(m_fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof(one));

    // The bind first: a live owner makes it fail with EPERM before anything
    // of its rules is touched.
    int r = Config(
        [](nlmsghdr* nlh, const NfQueue*) { nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_BIND); },
        error);
    if (r == -EPERM && error)
        *error = "queue " + std::to_string(m_setup.queueNum) + " is held by another program";
    if (r != 0) return r;
    r = Config(
        [](nlmsghdr* nlh, const NfQueue* q) {
            nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, static_cast<int>(q->m_setup.copyRange));
            nfq_nlmsg_cfg_put_qmaxlen(nlh, kPacketQueueMaxLen);
        },
        error);
    if (r != 0) return r;
    if (!m_early.empty()) {
        std::vector<PacketVerdict> v;
        for (uint32_t id : m_early) v.push_back({id, true});
        SetVerdicts(v.data(), v.size());
        m_early.clear();
    }

    m_buf.assign(m_slot * kPacketBatch, 0);
    m_msgs.assign(kPacketBatch, mmsghdr{});
    m_iovs.assign(kPacketBatch, iovec{});
    for (int i = 0; i < kPacketBatch; ++i) {
        m_iovs[i] = {m_buf.data() + m_slot * i, m_slot};
        m_msgs[i].msg_hdr.msg_iov = &m_iovs[i];
        m_msgs[i].msg_hdr.msg_iovlen = 1;
    }

    // A dead run's leftovers, then our chains, hooked last.
    ClearChain(m_setup.iptables, m_setup.chain);
    ClearChain(m_setup.ip6tables, m_setup.chain);
    m_rules = true;
    std::vector<std::string> rule4 = Rule4(m_setup, m_local);
    std::vector<std::string> rule6 = Rule6(m_setup);
    r = BuildChain(m_setup.iptables, m_setup, &rule4, error);
    if (r == 0) r = BuildChain(m_setup.ip6tables, m_setup, m_setup.queue6 ? &rule6 : nullptr, error);
    for (const std::string* p : {&m_setup.iptables, &m_setup.ip6tables}) {
        if (r != 0) break;
        int c = RunFirewall(*p, {"-I", "OUTPUT", "1", "-j", m_setup.chain}, error);
        if (c != 0) r = c < 0 ? c : -EIO;
    }
    return r;
}

void NfQueue::Close() {
    if (m_rules) {
        ClearChain(m_setup.iptables, m_setup.chain);
        ClearChain(m_setup.ip6tables, m_setup.chain);
        m_rules = false;
    }
    if (m_nl) {
        // Closing the socket unbinds the queue; packets still waiting for a
        // verdict are dropped by the kernel.
        mnl_socket_close(m_nl);
        m_nl = nullptr;
        m_fd = -1;
    }
}

int NfQueue::SetLocalAddress(uint32_t local, std::string* error) {
    std::vector<std::string> c = {"-R", m_setup.chain, "3"};
    std::vector<std::string> rule = Rule4(m_setup, local);
    c.insert(c.end(), rule.begin(), rule.end());
    int r = RunFirewall(m_setup.iptables, c, error);
    if (r != 0) return r < 0 ? r : -EIO;
    m_local = local;
    return 0;
}

void NfQueue::Parse(const uint8_t* data, size_t n, std::vector<QueuedPacket>* out) {
    int left = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<const nlmsghdr*>(data); mnl_nlmsg_ok(nlh, left);
         nlh = mnl_nlmsg_next(nlh, &left)) {
        if (nlh->nlmsg_type >> 8 != NFNL_SUBSYS_QUEUE || (nlh->nlmsg_type & 0xff) != NFQNL_MSG_PACKET)
            continue;
        nlattr* attr[NFQA_MAX + 1] = {};
        if (nfq_nlmsg_parse(nlh, attr) < 0 || !attr[NFQA_PACKET_HDR]) continue;
        if (mnl_attr_get_payload_len(attr[NFQA_PACKET_HDR]) < sizeof(nfqnl_msg_packet_hdr)) continue;
        auto* ph = static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
        auto* gen = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(nlh));
        QueuedPacket p;
        p.id = ntohl(ph->packet_id);
        uint16_t proto = ntohs(ph->hw_protocol);
        p.family = gen->nfgen_family == AF_INET || gen->nfgen_family == AF_INET6 ? gen->nfgen_family
                   : proto == 0x0800                                             ? AF_INET
                   : proto == 0x86dd                                             ? AF_INET6
                                                                                 : 0;
        if (attr[NFQA_IFINDEX_OUTDEV]) p.outIf = ntohl(mnl_attr_get_u32(attr[NFQA_IFINDEX_OUTDEV]));
        if (attr[NFQA_PAYLOAD]) {
            p.data = static_cast<const uint8_t*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD]));
            p.len = mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]);
        }
        p.fullLen = attr[NFQA_CAP_LEN] ? ntohl(mnl_attr_get_u32(attr[NFQA_CAP_LEN])) : p.len;
        if (p.fullLen < p.len) p.fullLen = p.len;
        out->push_back(p);
    }
}

int NfQueue::Receive(int ms, int wakeFd, std::vector<QueuedPacket>* out) {
    out->clear();
    if (m_fd < 0) return -EBADF;
    for (;;) {
        pollfd pfds[2] = {{m_fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int p = poll(pfds, wakeFd >= 0 ? 2 : 1, ms);
        if (p < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (p == 0) return -ETIMEDOUT;
        if (wakeFd >= 0 && (pfds[1].revents & (POLLIN | POLLERR | POLLHUP))) return -ECANCELED;
        for (auto& m : m_msgs) m.msg_len = 0;
        int n = recvmmsg(m_fd, m_msgs.data(), kPacketBatch, MSG_WAITFORONE | MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno == ENOBUFS) {
                m_lost.fetch_add(1);
                return -ENOBUFS;
            }
            return -errno;
        }
        for (int i = 0; i < n; ++i) Parse(m_buf.data() + m_slot * i, m_msgs[i].msg_len, out);
        if (!out->empty()) return static_cast<int>(out->size());
        // Only answers (a verdict's error): wait on.
    }
}

int NfQueue::SetVerdicts(const PacketVerdict* verdicts, size_t n) {
    if (m_fd < 0) return -EBADF;
    if (n == 0) return 0;
    constexpr size_t kVerdictMsg = 64;  // a verdict message is 32 bytes
    m_verdictBuf.assign(n * kVerdictMsg, 0);
    size_t off = 0;
    for (size_t i = 0; i < n; ++i) {
        nlmsghdr* nlh = nfq_nlmsg_put(reinterpret_cast<char*>(m_verdictBuf.data() + off), NFQNL_MSG_VERDICT,
                                      m_setup.queueNum);
        nfq_nlmsg_verdict_put(nlh, static_cast<int>(verdicts[i].id),
                              verdicts[i].accept ? NF_ACCEPT : NF_DROP);
        off += NLMSG_ALIGN(nlh->nlmsg_len);
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        ssize_t s =
            sendto(m_fd, m_verdictBuf.data(), off, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
        if (s >= 0) return 0;
        if (errno != EINTR) return -errno;
    }
}

class RawInjector final : public PacketInjector {
public:
    ~RawInjector() override {
        if (m_fd4 >= 0) close(m_fd4);
        if (m_fd6 >= 0) close(m_fd6);
    }
    int Open(uint32_t mark);
    int Send(const InjectPacket* packets, size_t n) override;
    bool Marked() const override { return m_marked; }

private:
    int SendRun(int fd, int family, const InjectPacket* packets, size_t n);

    int m_fd4 = -1;
    int m_fd6 = -1;
    bool m_marked = true;
};

int RawInjector::Open(uint32_t mark) {
    m_fd4 = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (m_fd4 < 0) return -errno;
    // IPPROTO_RAW on IPv6 takes the header from us as on IPv4.
    m_fd6 = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (SetSocketMark(m_fd4, mark) != 0) m_marked = false;
    if (m_fd6 >= 0 && SetSocketMark(m_fd6, mark) != 0) m_marked = false;
    return 0;
}

int RawInjector::SendRun(int fd, int family, const InjectPacket* packets, size_t n) {
    if (fd < 0) return -EAFNOSUPPORT;
    constexpr size_t kChunk = 64;
    mmsghdr msgs[kChunk];
    iovec iovs[kChunk];
    sockaddr_in6 addrs[kChunk];
    size_t sent = 0;
    while (sent < n) {
        size_t k = std::min(kChunk, n - sent);
        for (size_t i = 0; i < k; ++i) {
            const InjectPacket& p = packets[sent + i];
            memset(&msgs[i], 0, sizeof(msgs[i]));
            memset(&addrs[i], 0, sizeof(addrs[i]));
            iovs[i] = {const_cast<uint8_t*>(p.data), p.len};
            if (family == AF_INET) {
                auto* a = reinterpret_cast<sockaddr_in*>(&addrs[i]);
                a->sin_family = AF_INET;
                memcpy(&a->sin_addr, p.data + 16, 4);
                msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            } else {
                addrs[i].sin6_family = AF_INET6;
                memcpy(&addrs[i].sin6_addr, p.data + 24, 16);
                msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in6);
            }
            msgs[i].msg_hdr.msg_name = &addrs[i];
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int r = sendmmsg(fd, msgs, static_cast<unsigned>(k), MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (sent > 0) return static_cast<int>(sent);
            return -errno;
        }
        sent += static_cast<size_t>(r);
        if (static_cast<size_t>(r) < k) {
            // The next one failed: report it unless nothing went.
            int again = sendmmsg(fd, msgs + r, 1, MSG_NOSIGNAL);
            if (again != 1) return static_cast<int>(sent);
            sent += 1;
        }
    }
    return static_cast<int>(sent);
}

int RawInjector::Send(const InjectPacket* packets, size_t n) {
    size_t done = 0;
    while (done < n) {
        const InjectPacket& p = packets[done];
        int family = 0;
        if (p.data && p.len >= 20 && (p.data[0] >> 4) == 4)
            family = AF_INET;
        else if (p.data && p.len >= 40 && (p.data[0] >> 4) == 6)
            family = AF_INET6;
        if (family == 0) return done ? static_cast<int>(done) : -EINVAL;
        size_t run = 1;
        while (done + run < n) {
            const InjectPacket& q = packets[done + run];
            int f = q.data && q.len >= 20 && (q.data[0] >> 4) == 4   ? AF_INET
                    : q.data && q.len >= 40 && (q.data[0] >> 4) == 6 ? AF_INET6
                                                                     : 0;
            if (f != family) break;
            ++run;
        }
        int r = SendRun(family == AF_INET ? m_fd4 : m_fd6, family, packets + done, run);
        if (r < 0) return done ? static_cast<int>(done) : r;
        done += static_cast<size_t>(r);
        if (static_cast<size_t>(r) < run) return static_cast<int>(done);
    }
    return static_cast<int>(done);
}

}  // namespace

int OpenPacketQueue(const PacketQueueSetup& setup, uint32_t local, std::unique_ptr<PacketQueue>* out,
                    std::string* error) {
    auto q = std::make_unique<NfQueue>(setup, local);
    int r = q->Open(error);
    if (r != 0) {
        q->Close();
        return r;
    }
    *out = std::move(q);
    return 0;
}

int OpenPacketInjector(uint32_t mark, std::shared_ptr<PacketInjector>* out) {
    if (!HasCapNetRaw()) return -EPERM;
    auto inj = std::make_shared<RawInjector>();
    int r = inj->Open(mark);
    if (r != 0) return r;
    *out = std::move(inj);
    return 0;
}

}  // namespace plat
