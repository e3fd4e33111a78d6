// The kernel's IPv4 routes and link settings over rtnetlink, with libnl's
// socket and message helpers.
//
// Each request is one message; a change carries NLM_F_ACK and waits for the
// kernel's answer, whose error field is returned unchanged as -errno (libnl's
// own error codes would fold ENETUNREACH and others into one value). Requests
// are serialised on one socket, opened close-on-exec by the first call.
#include "plat/route.h"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <cerrno>
#include <cstring>

namespace plat {

namespace {

// What one request collects while its answers are read.
struct Exchange {
    bool done = false;
    int err = 0;
    uint32_t table = 0;  // Dump: 0 or the one table to keep
    std::vector<Route>* routes = nullptr;
    std::vector<LinkAddr>* addrs = nullptr;  // Addresses: of link ifindex
    int ifindex = 0;
};

bool ParseAddr(nlmsghdr* h, int ifindex, LinkAddr* a) {
    if (h->nlmsg_type != RTM_NEWADDR) return false;
    auto* ifa = static_cast<ifaddrmsg*>(nlmsg_data(h));
    if (ifa->ifa_family != AF_INET || static_cast<int>(ifa->ifa_index) != ifindex) return false;
    nlattr* tb[IFA_MAX + 1];
    if (nlmsg_parse(h, sizeof(ifaddrmsg), tb, IFA_MAX, nullptr) < 0) return false;
    *a = LinkAddr{};
    a->length = ifa->ifa_prefixlen;
    if (tb[IFA_LOCAL]) a->local = nla_get_u32(tb[IFA_LOCAL]);
    if (tb[IFA_ADDRESS]) a->peer = nla_get_u32(tb[IFA_ADDRESS]);
    if (!a->local) a->local = a->peer;
    return true;
}

bool ParseRoute(nlmsghdr* h, Route* r) {
    if (h->nlmsg_type != RTM_NEWROUTE) return false;
    auto* rtm = static_cast<rtmsg*>(nlmsg_data(h));
    if (rtm->rtm_family != AF_INET) return false;
    nlattr* tb[RTA_MAX + 1];
    if (nlmsg_parse(h, sizeof(rtmsg), tb, RTA_MAX, nullptr) < 0) return false;
    *r = Route{};
    r->length = rtm->rtm_dst_len;
    r->protocol = rtm->rtm_protocol;
    r->scope = rtm->rtm_scope;
    r->type = rtm->rtm_type;
    r->table = tb[RTA_TABLE] ? nla_get_u32(tb[RTA_TABLE]) : rtm->rtm_table;
    if (tb[RTA_DST]) r->dst = nla_get_u32(tb[RTA_DST]);
    if (tb[RTA_GATEWAY]) r->gateway = nla_get_u32(tb[RTA_GATEWAY]);
    if (tb[RTA_OIF]) r->ifindex = static_cast<int>(nla_get_u32(tb[RTA_OIF]));
    if (tb[RTA_PRIORITY]) r->metric = nla_get_u32(tb[RTA_PRIORITY]);
    if (tb[RTA_PREFSRC]) r->prefsrc = nla_get_u32(tb[RTA_PREFSRC]);
    if (tb[RTA_MULTIPATH] && !r->ifindex) {
        // The first next hop stands for the route.
        auto* nh = static_cast<rtnexthop*>(nla_data(tb[RTA_MULTIPATH]));
        if (nla_len(tb[RTA_MULTIPATH]) >= static_cast<int>(sizeof(rtnexthop)) &&
            nh->rtnh_len >= sizeof(rtnexthop)) {
            r->ifindex = nh->rtnh_ifindex;
            int alen = nh->rtnh_len - static_cast<int>(RTNH_LENGTH(0));
            auto* a = reinterpret_cast<nlattr*>(RTNH_DATA(nh));
            while (alen >= static_cast<int>(sizeof(nlattr)) && a->nla_len >= sizeof(nlattr) &&
                   a->nla_len <= alen) {
                if (nla_type(a) == RTA_GATEWAY && nla_len(a) >= 4) r->gateway = nla_get_u32(a);
                alen -= NLA_ALIGN(a->nla_len);
                a = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(a) + NLA_ALIGN(a->nla_len));
            }
        }
    }
    return true;
}

int OnValid(nl_msg* msg, void* arg) {
    auto* x = static_cast<Exchange*>(arg);
    Route r;
    if (x->routes && ParseRoute(nlmsg_hdr(msg), &r) && (!x->table || r.table == x->table))
        x->routes->push_back(r);
    LinkAddr a;
    if (x->addrs && ParseAddr(nlmsg_hdr(msg), x->ifindex, &a)) x->addrs->push_back(a);
    return NL_OK;
}

int OnError(sockaddr_nl*, nlmsgerr* e, void* arg) {
    auto* x = static_cast<Exchange*>(arg);
    x->err = e->error;
    x->done = true;
    return NL_STOP;
}

int OnEnd(nl_msg*, void* arg) {
    static_cast<Exchange*>(arg)->done = true;
    return NL_STOP;
}

// libnl's error codes for failures of the socket itself.
int FromNlError(int nlerr) {
    switch (-nlerr) {
        case NLE_NOMEM:
            return -ENOMEM;
        case NLE_PERM:
            return -EPERM;
        case NLE_AGAIN:
            return -EAGAIN;
        case NLE_INTR:
            return -EINTR;
        case NLE_BAD_SOCK:
            return -EBADF;
        case NLE_MSGSIZE:
            return -EMSGSIZE;
        default:
            return -EIO;
    }
}

class NetlinkRoutes : public RouteTable {
public:
    ~NetlinkRoutes() override {
        if (m_sock) nl_socket_free(m_sock);
    }

    int Dump(uint32_t table, std::vector<Route>* out) override {
        out->clear();
        nl_msg* msg = nlmsg_alloc_simple(RTM_GETROUTE, NLM_F_DUMP);
        if (!msg) return -ENOMEM;
        rtmsg rtm{};
        rtm.rtm_family = AF_INET;
        Exchange x;
        x.table = table;
        x.routes = out;
        int r = nlmsg_append(msg, &rtm, sizeof rtm, NLMSG_ALIGNTO) < 0 ? -ENOMEM : Run(msg, &x);
        if (r < 0) out->clear();
        return r;
    }

    int Add(const Route& route, bool replace) override {
        int flags = NLM_F_CREATE | (replace ? NLM_F_REPLACE : NLM_F_EXCL);
        return Change(RTM_NEWROUTE, flags, route, true);
    }

    int Delete(const Route& route) override { return Change(RTM_DELROUTE, 0, route, false); }

    int DeleteProtocol(uint32_t table, uint8_t protocol, int* deleted) override {
        *deleted = 0;
        std::vector<Route> all;
        int r = Dump(table, &all);
        if (r < 0) return r;
        for (const Route& one : all) {
            if (one.protocol != protocol) continue;
            int d = Change(RTM_DELROUTE, 0, one, false);
            if (d == 0) {
                ++*deleted;
            } else if (d != -ESRCH) {
                return d;
            }
        }
        return 0;
    }

    int Lookup(uint32_t addr, Route* out) override {
        nl_msg* msg = nlmsg_alloc_simple(RTM_GETROUTE, 0);
        if (!msg) return -ENOMEM;
        rtmsg rtm{};
        rtm.rtm_family = AF_INET;
        rtm.rtm_dst_len = 32;
        rtm.rtm_flags = RTM_F_FIB_MATCH;  // the table's route, not the cached destination
        std::vector<Route> got;
        Exchange x;
        x.routes = &got;
        if (nlmsg_append(msg, &rtm, sizeof rtm, NLMSG_ALIGNTO) < 0 || nla_put_u32(msg, RTA_DST, addr) < 0) {
            nlmsg_free(msg);
            return -ENOMEM;
        }
        int r = Run(msg, &x, true);
        if (r < 0) return r;
        if (got.empty()) return -ENETUNREACH;
        *out = got.front();
        return 0;
    }

    int SetPointToPoint(int ifindex, uint32_t local, uint32_t peer) override {
        nl_msg* msg = nlmsg_alloc_simple(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK);
        if (!msg) return -ENOMEM;
        ifaddrmsg ifa{};
        ifa.ifa_family = AF_INET;
        ifa.ifa_prefixlen = 32;
        ifa.ifa_index = static_cast<uint32_t>(ifindex);
        if (nlmsg_append(msg, &ifa, sizeof ifa, NLMSG_ALIGNTO) < 0 ||
            nla_put_u32(msg, IFA_LOCAL, local) < 0 ||
            nla_put_u32(msg, IFA_ADDRESS, peer ? peer : local) < 0) {
            nlmsg_free(msg);
            return -ENOMEM;
        }
        Exchange x;
        return Run(msg, &x);
    }

    int Addresses(int ifindex, std::vector<LinkAddr>* out) override {
        out->clear();
        if (LinkName(ifindex).empty()) return -ENODEV;
        nl_msg* msg = nlmsg_alloc_simple(RTM_GETADDR, NLM_F_DUMP);
        if (!msg) return -ENOMEM;
        ifaddrmsg ifa{};
        ifa.ifa_family = AF_INET;
        Exchange x;
        x.addrs = out;
        x.ifindex = ifindex;
        int r = nlmsg_append(msg, &ifa, sizeof ifa, NLMSG_ALIGNTO) < 0 ? -ENOMEM : Run(msg, &x);
        if (r < 0) out->clear();
        return r;
    }

    int DeleteAddress(int ifindex, const LinkAddr& addr) override {
        nl_msg* msg = nlmsg_alloc_simple(RTM_DELADDR, NLM_F_ACK);
        if (!msg) return -ENOMEM;
        ifaddrmsg ifa{};
        ifa.ifa_family = AF_INET;
        ifa.ifa_prefixlen = addr.length;
        ifa.ifa_index = static_cast<uint32_t>(ifindex);
        if (nlmsg_append(msg, &ifa, sizeof ifa, NLMSG_ALIGNTO) < 0 ||
            nla_put_u32(msg, IFA_LOCAL, addr.local) < 0) {
            nlmsg_free(msg);
            return -ENOMEM;
        }
        Exchange x;
        return Run(msg, &x);
    }

    int SetLinkUp(int ifindex, bool up) override { return SetLink(ifindex, up ? IFF_UP : 0, IFF_UP, 0); }

    int SetMtu(int ifindex, int mtu) override {
        if (mtu <= 0) return -EINVAL;
        return SetLink(ifindex, 0, 0, mtu);
    }

private:
    int SetLink(int ifindex, unsigned flags, unsigned change, int mtu) {
        nl_msg* msg = nlmsg_alloc_simple(RTM_NEWLINK, NLM_F_ACK);
        if (!msg) return -ENOMEM;
        ifinfomsg ifi{};
        ifi.ifi_family = AF_UNSPEC;
        ifi.ifi_index = ifindex;
        ifi.ifi_flags = flags;
        ifi.ifi_change = change;
        if (nlmsg_append(msg, &ifi, sizeof ifi, NLMSG_ALIGNTO) < 0 ||
            (mtu > 0 && nla_put_u32(msg, IFLA_MTU, static_cast<uint32_t>(mtu)) < 0)) {
            nlmsg_free(msg);
            return -ENOMEM;
        }
        Exchange x;
        return Run(msg, &x);
    }

    int Change(int type, int flags, const Route& route, bool adding) {
        if (route.length > 32) return -EINVAL;
        nl_msg* msg = nlmsg_alloc_simple(type, flags | NLM_F_ACK);
        if (!msg) return -ENOMEM;
        rtmsg rtm{};
        rtm.rtm_family = AF_INET;
        rtm.rtm_dst_len = route.length;
        rtm.rtm_table =
            route.table < 256 ? static_cast<uint8_t>(route.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
        rtm.rtm_protocol = route.protocol;
        // A delete with scope "nowhere" and type 0 matches any scope and type.
        rtm.rtm_scope = adding ? route.scope : static_cast<uint8_t>(RT_SCOPE_NOWHERE);
        rtm.rtm_type = adding ? route.type : 0;
        bool ok = nlmsg_append(msg, &rtm, sizeof rtm, NLMSG_ALIGNTO) >= 0;
        ok = ok && nla_put_u32(msg, RTA_TABLE, route.table) >= 0;
        if (route.length) ok = ok && nla_put_u32(msg, RTA_DST, route.dst) >= 0;
        if (route.gateway) ok = ok && nla_put_u32(msg, RTA_GATEWAY, route.gateway) >= 0;
        if (route.ifindex > 0)
            ok = ok && nla_put_u32(msg, RTA_OIF, static_cast<uint32_t>(route.ifindex)) >= 0;
        if (route.metric) ok = ok && nla_put_u32(msg, RTA_PRIORITY, route.metric) >= 0;
        if (adding && route.prefsrc) ok = ok && nla_put_u32(msg, RTA_PREFSRC, route.prefsrc) >= 0;
        if (!ok) {
            nlmsg_free(msg);
            return -ENOMEM;
        }
        Exchange x;
        return Run(msg, &x);
    }

    // Sends msg (and frees it), then reads answers until the kernel's ack,
    // error or end of dump; a single answer ends a request sent without an
    // ack when singleAnswer.
    int Run(nl_msg* msg, Exchange* x, bool singleAnswer = false) {
        std::lock_guard<std::mutex> lock(m_lock);
        int r = Open();
        if (r < 0) {
            nlmsg_free(msg);
            return r;
        }
        nl_cb* cb = nl_cb_alloc(NL_CB_DEFAULT);
        if (!cb) {
            nlmsg_free(msg);
            return -ENOMEM;
        }
        nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, singleAnswer ? OnValidEnd : OnValid, x);
        nl_cb_set(cb, NL_CB_ACK, NL_CB_CUSTOM, OnEnd, x);
        nl_cb_set(cb, NL_CB_FINISH, NL_CB_CUSTOM, OnEnd, x);
        nl_cb_err(cb, NL_CB_CUSTOM, OnError, x);
        r = nl_send_auto(m_sock, msg);
        nlmsg_free(msg);
        while (r >= 0 && !x->done) r = nl_recvmsgs(m_sock, cb);
        nl_cb_put(cb);
        if (x->done) return x->err;
        // The socket lost track of its answers; the next request opens a new one.
        nl_socket_free(m_sock);
        m_sock = nullptr;
        return FromNlError(r);
    }

    static int OnValidEnd(nl_msg* msg, void* arg) {
        OnValid(msg, arg);
        static_cast<Exchange*>(arg)->done = true;
        return NL_STOP;
    }

    int Open() {
        if (m_sock) return 0;
        nl_sock* s = nl_socket_alloc();
        if (!s) return -ENOMEM;
        nl_socket_disable_auto_ack(s);
        int r = nl_connect(s, NETLINK_ROUTE);
        if (r < 0) {
            nl_socket_free(s);
            return FromNlError(r);
        }
        int fd = nl_socket_get_fd(s);
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
        // Room for a full table's dump between two reads.
        nl_socket_set_buffer_size(s, 1 << 20, 1 << 20);
        nl_socket_set_msg_buf_size(s, 32768);
        m_sock = s;
        return 0;
    }

    std::mutex m_lock;
    nl_sock* m_sock = nullptr;
};

}  // namespace

int LinkIndex(const std::string& name) {
    return static_cast<int>(if_nametoindex(name.c_str()));
}

std::string LinkName(int ifindex) {
    char name[IF_NAMESIZE] = {};
    if (ifindex <= 0 || !if_indextoname(static_cast<unsigned>(ifindex), name)) return {};
    return name;
}

RouteTable& SystemRoutes() {
    static NetlinkRoutes* table = new NetlinkRoutes;  // never freed: used until the process ends
    return *table;
}

}  // namespace plat
