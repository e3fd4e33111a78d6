// velmio-dns-peer: the test DNS server as a program, for namespace tests and
// demos.
//
//   velmio-dns-peer --listen A.B.C.D:PORT --table FILE [switches]
//
// The first line on standard output is "listening on a.b.c.d:port" (port 0
// picks a free one); then one line per query, "query <name> <type> <id>".
// Runs until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/peer/dnsPeer.h"

namespace {

const char kUsage[] =
    "usage: velmio-dns-peer --listen A.B.C.D:PORT --table FILE [options]\n"
    "  --wrong-id        answer with another id\n"
    "  --wrong-question  answer with another question name\n"
    "  --delay MS        hold each answer MS milliseconds\n"
    "  --silent          answer nothing\n"
    "  --tc              answer truncated, without records\n"
    "  --big             pad A answers to over 5000 bytes\n";

volatile sig_atomic_t g_bStop = 0;

void OnSignal(int) {
    g_bStop = 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen = "127.0.0.1:0", table;
    dnspeer::Switches sw;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--listen" && hasValue) {
            listen = argv[++i];
        } else if (a == "--table" && hasValue) {
            table = argv[++i];
        } else if (a == "--delay" && hasValue) {
            sw.nDelayMs = atoi(argv[++i]);
        } else if (a == "--wrong-id") {
            sw.bWrongId = true;
        } else if (a == "--wrong-question") {
            sw.bWrongQuestion = true;
        } else if (a == "--silent") {
            sw.bSilent = true;
        } else if (a == "--tc") {
            sw.bTruncated = true;
        } else if (a == "--big") {
            sw.bBig = true;
        } else {
            fputs(kUsage, stderr);
            return 2;
        }
    }
    const size_t colon = listen.rfind(':');
    in_addr addr{};
    if (colon == std::string::npos || inet_pton(AF_INET, listen.substr(0, colon).c_str(), &addr) != 1) {
        fputs(kUsage, stderr);
        return 2;
    }
    dnspeer::CDnsPeer peer;
    if (!table.empty()) {
        std::ifstream in(table);
        std::stringstream text;
        text << in.rdbuf();
        std::string why;
        if (!in || !peer.LoadTable(text.str(), &why)) {
            fprintf(stderr, "velmio-dns-peer: %s: bad table line \"%s\"\n", table.c_str(), why.c_str());
            return 2;
        }
    }
    peer.SetSwitches(sw);
    const int port = atoi(listen.substr(colon + 1).c_str());
    int r = peer.Start(addr.s_addr, htons(static_cast<uint16_t>(port)));
    if (r != 0) {
        fprintf(stderr, "velmio-dns-peer: %s: %s\n", listen.c_str(), strerror(-r));
        return 1;
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    printf("listening on %s:%u\n", listen.substr(0, colon).c_str(), peer.Port());
    fflush(stdout);
    size_t shown = 0;
    while (!g_bStop) {
        usleep(20000);
        const std::vector<dnspeer::Query> q = peer.Queries();
        for (; shown < q.size(); ++shown)
            printf("query %s %u %u\n", q[shown].name.c_str(), q[shown].qtype, q[shown].id);
        fflush(stdout);
    }
    peer.Stop();
    return 0;
}
