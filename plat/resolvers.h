// The machine's DNS servers as resolv.conf lists them.
//
// resolv.conf is read up to its first 64 KiB (a line cut there is left
// out). Each "nameserver <address>"
// line gives one server, IPv4 or IPv6 (an IPv6 address may carry a
// "%<scope>"); comment lines (# or ;), other keywords and addresses that do
// not parse are skipped. While resolv.conf is the tunnel's own file (the
// resolv.conf store holds the checksum it has now), the saved original is
// read in its place: the machine's own servers, not the tunnel's. When every
// IPv4 server lies in 127.0.0.0/8 (a local stub resolver), the servers of
// the stub's upstream file are taken instead, if it lists any.
#pragma once

#include <string>
#include <vector>

namespace plat {

struct ResolverPaths {
    std::string conf;      // $VELMIO_RESOLV_CONF when set, else /etc/resolv.conf
    std::string upstream;  // /run/systemd/resolve/resolv.conf
    std::string store;     // ProductDir() + "dns_config.resolv"; empty: none
};
ResolverPaths DefaultResolverPaths();

struct SystemResolvers {
    std::vector<std::string> v4;  // dotted texts, in file order
    std::vector<std::string> v6;  // as written, in file order
    // resolv.conf is a symbolic link: a network tool manages it, so its
    // servers come from that tool (DHCP, a connection's settings).
    bool managed = false;
    bool fromUpstream = false;  // the servers are those of the upstream file
    bool fromStore = false;     // resolv.conf is ours: the saved original was read
};

// Reads the servers. 0, or -errno when resolv.conf cannot be read (*out
// then empty).
int ReadSystemResolvers(SystemResolvers* out, const ResolverPaths& paths = DefaultResolverPaths());

// The servers of one resolv.conf text (the parse above, without the stub rule).
void ParseResolvConf(const std::string& text, std::vector<std::string>* v4, std::vector<std::string>* v6);

}  // namespace plat
