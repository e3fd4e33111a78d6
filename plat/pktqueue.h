// Packet queues of the platform layer: the machine's own outbound packets
// captured through a netfilter queue, each given a verdict (accept: it goes
// on unchanged; drop: it is gone), and raw-socket injectors that put whole
// IPv4 or IPv6 packets back into the local stack.
//
// A queue owns a chain of its own in the mangle table of iptables and
// ip6tables, hooked first into OUTPUT:
//
//   -t mangle -I OUTPUT 1 -j <chain>
//   <chain> 1: -o lo -j RETURN                  loopback is never captured
//   <chain> 2: -m mark --mark M -j RETURN       nor our own marked sockets
//   <chain> 3: IPv4: -s L/32 <match4...> -j NFQUEUE --queue-num Q --queue-bypass
//              IPv6: <match6...> -j NFQUEUE --queue-num Q --queue-bypass
//
// L is the machine's local address. Rules outlive the process; with
// --queue-bypass, packets pass while nobody holds the queue (after a crash),
// and the next open clears what a dead run left behind.
//
// Open binds the queue first: when a live owner holds it in this network
// namespace the bind fails with -EPERM and nothing else is touched. Then it
// removes leftovers of the chain (both families), builds the chain and hooks
// it last. Close unhooks, flushes and deletes the chain, then closes the
// queue. Every firewall command is an argv list (iptables -w -t mangle ...),
// never a shell.
//
// The test double (plat/fake/pktqueue.cpp, plat/fake/pktqueue_fake.h) is a
// queue fed by the test and an injector that records what it sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plat {

// ---- fixed values

// The packet-filter device's queue and chain.
inline constexpr uint16_t kPacketQueueNum = 7150;
inline constexpr char kPacketChain[] = "velmio-out";
// Bytes of each packet copied to us; a longer packet comes cut, with its
// full length in QueuedPacket::fullLen.
inline constexpr uint32_t kPacketCopyRange = 8192;
// The DNS capture's queue and chain.
inline constexpr uint16_t kDnsQueueNum = 7151;
inline constexpr char kDnsChain[] = "velmio-dns";
inline constexpr uint32_t kDnsCopyRange = 2048;
// The firewall mark of our own sockets (relay connections, the DNS relay's
// socket, the injectors): the chains let marked packets pass.
inline constexpr uint32_t kPacketMark = 0x564d;
// Packets the kernel keeps waiting for a verdict; more are dropped.
inline constexpr uint32_t kPacketQueueMaxLen = 4096;
// The queue socket's receive buffer (SO_RCVBUFFORCE).
inline constexpr int kPacketQueueRcvBuf = 8 << 20;
// Packets one Receive takes at most (one recvmmsg).
inline constexpr int kPacketBatch = 64;
inline constexpr char kIptablesPath[] = "/usr/sbin/iptables";
inline constexpr char kIp6tablesPath[] = "/usr/sbin/ip6tables";
// A token of PacketQueueSetup::match4 that stands for "L/32".
inline constexpr char kLocalToken[] = "$LOCAL";

// What a queue captures and where its rules go. The defaults are the
// packet-filter device's; every field can be set (tests, the DNS capture).
struct PacketQueueSetup {
    uint16_t queueNum = kPacketQueueNum;
    uint32_t copyRange = kPacketCopyRange;
    uint32_t mark = kPacketMark;
    std::string chain = kPacketChain;
    std::string iptables = kIptablesPath;
    std::string ip6tables = kIp6tablesPath;
    // Matches of the IPv4 rule after "-s L/32"; kLocalToken becomes "L/32".
    std::vector<std::string> match4 = {"!", "-d", kLocalToken};
    // Whether IPv6 packets are queued, and the matches of that rule.
    bool queue6 = true;
    std::vector<std::string> match6;
};

// The setup of the DNS capture: UDP to port 53 from L, and every IPv6 UDP/53.
PacketQueueSetup DnsCaptureSetup();

// One captured packet. data stays valid until the next Receive.
struct QueuedPacket {
    uint32_t id = 0;     // for the verdict
    int family = 0;      // AF_INET or AF_INET6 (0: other)
    uint32_t outIf = 0;  // index of the interface it leaves by, 0 when unknown
    const uint8_t* data = nullptr;
    uint32_t len = 0;      // bytes in data
    uint32_t fullLen = 0;  // the packet's length: more than len when the copy was cut
};

struct PacketVerdict {
    uint32_t id = 0;
    bool accept = false;  // true: goes on unchanged; false: dropped
};

class PacketQueue {
public:
    virtual ~PacketQueue() = default;
    // Waits up to ms (negative: no limit) for packets and takes up to
    // kPacketBatch of them into *out (cleared first). The count taken,
    // -ETIMEDOUT, -ECANCELED when wakeFd (when not -1) became readable first,
    // -ENOBUFS when the kernel dropped packets for lack of room (counted in
    // Lost), or -errno.
    virtual int Receive(int ms, int wakeFd, std::vector<QueuedPacket>* out) = 0;
    // Gives the verdicts of n packets, all in one message. 0 or -errno.
    virtual int SetVerdicts(const PacketVerdict* verdicts, size_t n) = 0;
    // Replaces the IPv4 rule in place with one for the local address local
    // (network order): the queue stays bound and nothing in flight is lost.
    // 0 or -errno, the failing command into *error.
    virtual int SetLocalAddress(uint32_t local, std::string* error) = 0;
    // Unhooks, flushes and deletes the chain, then closes the queue. Safe to
    // call twice; the destructor calls it.
    virtual void Close() = 0;
    // Packets the kernel could not hand us.
    virtual uint64_t Lost() const = 0;
};

// Opens a queue by setup for local address local (network order): binds the
// queue, clears leftovers, builds and hooks the chain. 0 or -errno (-EPERM
// also when a live owner holds the queue) with what failed in *error (the
// missing capability, or the command's argv and exit code); on failure
// every rule already added is removed again.
int OpenPacketQueue(const PacketQueueSetup& setup, uint32_t local, std::unique_ptr<PacketQueue>* out,
                    std::string* error);

// A whole IPv4 or IPv6 packet, header included.
struct InjectPacket {
    const uint8_t* data = nullptr;
    size_t len = 0;
};

// Puts packets into the stack as if they arrived: one raw socket per family
// (IPPROTO_RAW, the header ours), marked, each packet sent to its own
// destination address. A packet to a local address goes through lo into the
// local stack. Safe to call from several threads; the sockets close with the
// object, so a holder of a shared_ptr never sends on a closed descriptor.
class PacketInjector {
public:
    virtual ~PacketInjector() = default;
    // Sends n packets (one sendmmsg per family run). The count sent, or
    // -errno when the first could not be sent; a malformed packet (not IPv4
    // or IPv6, shorter than its header) is -EINVAL.
    virtual int Send(const InjectPacket* packets, size_t n) = 0;
    // False when the mark could not be set on the sockets (CAP_NET_ADMIN
    // missing): the packets still go, unmarked.
    virtual bool Marked() const = 0;
};

// Opens an injector whose sockets carry mark. The IPv4 socket is required
// (-EPERM without CAP_NET_RAW); an IPv6 socket that cannot be had (IPv6 not
// built) makes IPv6 sends fail with -EAFNOSUPPORT. 0 or -errno.
int OpenPacketInjector(uint32_t mark, std::shared_ptr<PacketInjector>* out);

// Sets the firewall mark of a socket (SO_MARK, needs CAP_NET_ADMIN). 0 or
// -errno.
int SetSocketMark(int fd, uint32_t mark);

// True when this thread's effective capabilities hold CAP_NET_RAW.
bool HasCapNetRaw();

}  // namespace plat
