// Crafted rtnetlink datagrams fed to the notice parser.
#include "plat/netwatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Appends one message: header, an ifaddrmsg of `family` (when bodyLen allows)
// and one IFA_LOCAL attribute, then pads to the alignment.
void AddMsg(std::vector<uint8_t>* out, uint16_t type, uint8_t family, bool bWithBody = true) {
    // With a body the payload is 8 bytes of ifaddrmsg plus 8 of attribute, so nlmsg_len becomes 16
    // + 16 = 32; without one the message is a bare 16-byte header.
    std::vector<uint8_t> body;
    if (bWithBody) {
        ifaddrmsg ifa{};
        ifa.ifa_family = family;
        ifa.ifa_prefixlen = 24;
        body.resize(NLMSG_ALIGN(sizeof ifa));
        memcpy(body.data(), &ifa, sizeof ifa);
        rtattr rta{};
        rta.rta_type = IFA_LOCAL;
        rta.rta_len = RTA_LENGTH(4);
        const size_t at = body.size();
        // RTA_SPACE covers the attribute header and 4 address bytes. Those address bytes stay zero
        // from the resize, since the rows differ in type and family, not in address.
        body.resize(at + RTA_SPACE(4));
        memcpy(body.data() + at, &rta, sizeof rta);
    }
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body.size()));
    h.nlmsg_type = type;
    // Appending at the current end lets several calls build one batch. The padded size keeps the
    // next header on the 4-byte boundary where a netlink walk looks for it.
    const size_t at = out->size();
    out->resize(at + NLMSG_ALIGN(h.nlmsg_len));
    memcpy(out->data() + at, &h, sizeof h);
    if (!body.empty()) memcpy(out->data() + at + NLMSG_HDRLEN, body.data(), body.size());
}

}  // namespace

TEST(NetWatch, CraftedBatches) {
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t pid;
        bool bChange;
    };
    std::vector<Row> rows;
    auto one = [](uint16_t type, uint8_t family) {
        std::vector<uint8_t> v;
        AddMsg(&v, type, family);
        return v;
    };
    rows.push_back({"IPv4 address added", one(RTM_NEWADDR, AF_INET), 0, true});
    rows.push_back({"IPv4 address removed", one(RTM_DELADDR, AF_INET), 0, true});
    rows.push_back({"IPv6 address", one(RTM_NEWADDR, AF_INET6), 0, false});
    rows.push_back({"a link notice", one(RTM_NEWLINK, AF_UNSPEC), 0, false});
    // Kernel messages carry the sender port id 0, so the same bytes that count as a change with
    // pid 0 must be ignored with another sender.
    rows.push_back({"not from the kernel", one(RTM_NEWADDR, AF_INET), 4242, false});
    {
        // The parser has to walk past a message that does not match instead of deciding on the
        // first one.
        std::vector<uint8_t> v;
        AddMsg(&v, RTM_NEWADDR, AF_INET6);
        AddMsg(&v, RTM_DELADDR, AF_INET);
        rows.push_back({"IPv4 after IPv6 in one batch", v, 0, true});
    }
    {
        std::vector<uint8_t> v;
        // NLMSG_DONE ends the walk, so the matching message after it must not count.
        AddMsg(&v, NLMSG_DONE, 0, false);
        AddMsg(&v, RTM_NEWADDR, AF_INET);
        rows.push_back({"behind NLMSG_DONE", v, 0, false});
    }
    {
        std::vector<uint8_t> v;
        AddMsg(&v, NLMSG_ERROR, 0);
        rows.push_back({"NLMSG_ERROR", v, 0, false});
    }
    {
        std::vector<uint8_t> v = one(RTM_NEWADDR, AF_INET);
        // 18 bytes remain while the header still announces 32.
        v.resize(NLMSG_HDRLEN + 2);  // the header says more than there is
        rows.push_back({"truncated message", v, 0, false});
    }
    {
        std::vector<uint8_t> v;
        // The type matches, but nlmsg_len covers the header alone, so there is no family to read.
        AddMsg(&v, RTM_NEWADDR, AF_INET, false);
        rows.push_back({"no ifaddrmsg", v, 0, false});
    }
    {
        std::vector<uint8_t> v = one(RTM_NEWADDR, AF_INET);
        // With 15 bytes even nlmsg_len must not be trusted to lie in a whole header.
        v.resize(sizeof(nlmsghdr) - 1);
        rows.push_back({"shorter than a header", v, 0, false});
    }
    {
        std::vector<uint8_t> v = one(RTM_NEWADDR, AF_INET);
        nlmsghdr h;
        memcpy(&h, v.data(), sizeof h);
        h.nlmsg_len = 4;  // below a header: would never advance
        memcpy(v.data(), &h, sizeof h);
        rows.push_back({"length below a header", v, 0, false});
    }
    rows.push_back({"empty", {}, 0, false});
    for (const Row& r : rows)
        EXPECT_EQ(plat::NetlinkHasIPv4AddrChange(r.bytes.data(), r.bytes.size(), r.pid), r.bChange) << r.name;
    // A null buffer gives false even with a non-zero size, so the size alone must not lead to a
    // read.
    EXPECT_FALSE(plat::NetlinkHasIPv4AddrChange(nullptr, 100, 0));
}

TEST(NetWatch, OpensAndTimesOutQuietly) {
    // ASSERT on the open keeps the wait from running on a descriptor that was not set. The 10 ms
    // wait then ends with 0, not with a negative error.
    int fd = -1;
    ASSERT_EQ(plat::NetWatchOpen(&fd), 0);
    EXPECT_EQ(plat::NetWatchWait(fd, -1, 10), 0);
    close(fd);
}
