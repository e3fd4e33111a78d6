// Helpers of the namespace tests that look at the firewall and the packet
// queues: a program's output (argv, no shell), the mangle table as
// iptables-save prints it with counters and comments left out, a chain's
// rules, a rule's packet counter, and whether a queue is bound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace netns {

// Runs argv[0] (looked up in PATH when it has no '/') with argv; its exit
// code, its standard output into *out.
int Output(const std::vector<std::string>& argv, std::string* out);

// Each helper runs its programs in the current namespace, or through prefix
// ({"ip", "netns", "exec", NAME}) in another.
using Prefix = std::vector<std::string>;

// "iptables-save -t mangle" (v6: ip6tables-save) without comment lines and
// with every "[packets:bytes]" counter as "[0:0]", so two listings compare.
std::string MangleListing(bool v6, const Prefix& prefix = {});

// The lines of "iptables -w -t mangle -S chain" (v6: ip6tables), empty when
// the chain does not exist.
std::vector<std::string> ChainRules(bool v6, const std::string& chain, const Prefix& prefix = {});

// The packet counter of rule number n (from 1) of chain in the mangle table,
// -1 when there is no such rule.
int64_t RuleCounter(bool v6, const std::string& chain, int n, const Prefix& prefix = {});

// True when /proc/net/netfilter/nfnetlink_queue has a line for queue num.
bool QueueBound(uint16_t num, const Prefix& prefix = {});

}  // namespace netns
