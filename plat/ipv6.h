// IPv6 of one interface: its disable_ipv6 setting and its permanent
// addresses.
//
// The setting is <proc>/sys/net/ipv6/conf/<interface>/disable_ipv6, <proc>
// being $VELMIO_PROC_SYS when set, else /proc/sys; it holds "0" or "1".
// Writing "1" deletes every IPv6 address of the link; writing "0" brings back
// only the automatic ones (link-local, router-advertised), so a statically
// configured address is read before and added again after (rtnetlink).
// All calls return 0 or -errno.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// $VELMIO_PROC_SYS without a trailing "/", else "/proc/sys".
std::string ProcSysRoot();

// A name that can only be an interface's: 1 to 15 bytes, no "/", blank or
// NUL, not "." or "..". Every path built from a stored name checks it first.
bool IsSafeIfName(const std::string& name);

// The setting's path under root (ProcSysRoot() when empty); empty for an
// unsafe name.
std::string DisableIpv6Path(const std::string& root, const std::string& ifname);

// *value = the setting's first digit (0 or 1); -ENOENT without the file (no
// IPv6 on that interface), -EINVAL for another content or an unsafe name.
int ReadDisableIpv6(const std::string& root, const std::string& ifname, int* value);
// Writes "0" or "1" and a line break.
int WriteDisableIpv6(const std::string& root, const std::string& ifname, int value);

// "addr/prefix" (prefix 0 to 128) parsed; false for anything else.
bool ParseIpv6Prefix(const std::string& text, uint8_t addr[16], int* prefix);

// The interface's permanent global addresses (IFA_F_PERMANENT, universe
// scope) as "addr/prefix", in the kernel's order.
int ListPermanentIpv6(const std::string& ifname, std::vector<std::string>* out);
// Adds one "addr/prefix" to the interface; an address already there counts
// as added.
int AddIpv6Address(const std::string& ifname, const std::string& addrPrefix);

}  // namespace plat
