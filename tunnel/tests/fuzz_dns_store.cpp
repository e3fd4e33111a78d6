// libFuzzer target for the readers of the tunnel's stores and of resolv.conf.
//
// The input is read as a resolv.conf store, as an IPv6 store (enciphered as
// stored) and as a resolv.conf text. Checked on every input: a store that
// parses is written back into one that parses to the same values; an IPv6
// store that parses names a safe interface and at most 16 addresses, and
// builds back into bytes that parse the same; our own file made from any
// text lists exactly the servers given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "plat/ipv6.h"
#include "plat/resolver.h"
#include "plat/resolvers.h"
#include "tunnel/SetDns.h"

namespace {

void Check(bool b) {
    if (!b) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    plat::ResolvStore store;
    if (plat::ParseResolvStore(text, &store)) {
        plat::ResolvStore again;
        Check(plat::ParseResolvStore(plat::FormatResolvStore(store), &again));
        Check(again.ours == store.ours && again.original.kind == store.original.kind);
        Check(again.original.bytes == store.original.bytes && again.original.target == store.original.target);
        Check(store.original.bytes.size() <= plat::kResolvMaxOriginal);
    }

    std::string name;
    std::vector<std::string> addrs;
    if (CSetDns::ParseIpv6Store(text, &name, &addrs)) {
        Check(plat::IsSafeIfName(name));
        Check(addrs.size() <= static_cast<size_t>(kIpv6StoreMaxAddrs));
        std::string name2;
        std::vector<std::string> addrs2;
        Check(CSetDns::ParseIpv6Store(CSetDns::BuildIpv6Store(name, addrs), &name2, &addrs2));
        Check(name2 == name && addrs2 == addrs);
    }

    std::vector<std::string> v4, v6;
    plat::ParseResolvConf(text, &v4, &v6);
    const std::vector<std::string> servers{"10.8.0.1", "10.8.0.2"};
    plat::ParseResolvConf(plat::BuildOwnResolvConf(servers, text), &v4, &v6);
    Check(v4 == servers && v6.empty());
    return 0;
}
