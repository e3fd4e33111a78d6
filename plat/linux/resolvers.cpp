// resolv.conf reader.
#include "plat/resolvers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "plat/file.h"
#include "plat/paths.h"
#include "plat/resolver.h"

namespace plat {

namespace {

constexpr size_t kMaxResolvConf = 64 << 10;

int ReadHead(const std::string& path, std::string* out) {
    int fd = -1;
    int r = OpenFile(path.c_str(), O_RDONLY, 0, &fd);
    if (r != 0) return r;
    std::string buf(kMaxResolvConf, '\0');
    size_t got = 0;
    r = ReadAt(fd, buf.data(), buf.size(), 0, &got);
    close(fd);
    if (r != 0) return r;
    buf.resize(got);
    // A line cut at the limit is not read as if it ended there.
    if (got == kMaxResolvConf && buf.back() != '\n') buf.resize(buf.find_last_of('\n') + 1);
    *out = std::move(buf);
    return 0;
}

bool IsLoopback4(const std::string& text) {
    in_addr a;
    return inet_pton(AF_INET, text.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

ResolverPaths DefaultResolverPaths() {
    ResolverPaths p;
    p.conf = GetEnv("VELMIO_RESOLV_CONF");
    if (p.conf.empty()) p.conf = "/etc/resolv.conf";
    p.upstream = "/run/systemd/resolve/resolv.conf";
    const std::string dir = ProductDir();
    if (!dir.empty()) p.store = dir + "dns_config.resolv";
    return p;
}

void ParseResolvConf(const std::string& text, std::vector<std::string>* v4, std::vector<std::string>* v6) {
    v4->clear();
    v6->clear();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, addr;
        if (!(words >> key) || key != "nameserver" || !(words >> addr)) continue;
        in_addr a4;
        in6_addr a6;
        if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
            char dotted[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &a4, dotted, sizeof dotted);
            v4->push_back(dotted);
            continue;
        }
        std::string bare = addr.substr(0, addr.find('%'));
        if (inet_pton(AF_INET6, bare.c_str(), &a6) == 1) v6->push_back(addr);
    }
}

int ReadSystemResolvers(SystemResolvers* out, const ResolverPaths& paths) {
    *out = SystemResolvers();
    std::string text;
    int r = ReadHead(paths.conf, &text);
    if (r != 0) return r;
    struct stat st;
    out->managed = lstat(paths.conf.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    std::string stored;
    ResolvStore store;
    uint32_t crc = 0;
    if (!paths.store.empty() && ReadSmallFile(paths.store, kResolvMaxOriginal + 4096, true, &stored) == 0 &&
        ParseResolvStore(stored, &store) && ResolvConfCrc(paths.conf, &crc) == 0 && crc == store.ours) {
        text = OriginalResolvText(store.original);
        out->managed = store.original.kind == ResolvOriginal::Kind::kLink;
        out->fromStore = true;
    }
    ParseResolvConf(text, &out->v4, &out->v6);
    if (!out->v4.empty() && std::all_of(out->v4.begin(), out->v4.end(), IsLoopback4) &&
        !paths.upstream.empty()) {
        std::string up;
        std::vector<std::string> v4, v6;
        if (ReadHead(paths.upstream, &up) == 0) ParseResolvConf(up, &v4, &v6);
        if (!v4.empty() || !v6.empty()) {
            out->v4 = std::move(v4);
            out->v6 = std::move(v6);
            out->fromUpstream = true;
        }
    }
    return 0;
}

}  // namespace plat
