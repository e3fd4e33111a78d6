// velmio-node-peer: the test node server as a program, for demos and for
// tests that want it in a process of its own.
//
//   velmio-node-peer --listen 127.0.0.1:PORT [--silent] [--context TEXT] ...
//
// Prints one line per event to standard output; the first is
// "listening on a.b.c.d:port" (port 0 picks a free one). Runs until SIGINT or
// SIGTERM, then stops its threads and exits with 0.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/peer/nodePeer.h"

namespace {

const char kUsage[] =
    "usage: velmio-node-peer [options]\n"
    "  --listen A.B.C.D:PORT  address to accept on (default 127.0.0.1:0, 0 = any port)\n"
    "  --silent               answer nothing\n"
    "  --close-at-accept      close every connection at once\n"
    "  --bad-hello            send a hello the client cannot read\n"
    "  --context TEXT         the readiness reply's context (default: the request's)\n"
    "  --speed-answers K      answer K speed tests per connection, then none\n"
    "  --close-after N        close a connection after N frames\n"
    "  --drop-every N         leave every Nth download pack unanswered\n"
    "  --delay MS             hold every answer MS milliseconds\n"
    "  --file HASH PATH       serve PATH to \"user_download\" under HASH\n";

bool ParseInt(const char* s, int* out) {
    char* end = nullptr;
    long v = strtol(s, &end, 10);
    if (!*s || *end || v < 0 || v > 100000000) return false;
    *out = static_cast<int>(v);
    return true;
}

bool ReadFile(const char* path, std::string* out) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    fclose(f);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    peer::NodeConfig cfg;
    peer::NodeBehaviour bh;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool bHasValue = i + 1 < argc;
        const char* v = bHasValue ? argv[i + 1] : "";
        bool bOk = true;
        if (a == "--listen" && bHasValue) {
            cfg.strListen = v, ++i;
        } else if (a == "--context" && bHasValue) {
            bh.strContext = v, ++i;
        } else if (a == "--speed-answers" && bHasValue) {
            bOk = ParseInt(v, &bh.nSpeedAnswers), ++i;
        } else if (a == "--close-after" && bHasValue) {
            bOk = ParseInt(v, &bh.nCloseAfterFrames), ++i;
        } else if (a == "--drop-every" && bHasValue) {
            bOk = ParseInt(v, &bh.nDropEveryPack), ++i;
        } else if (a == "--delay" && bHasValue) {
            bOk = ParseInt(v, &bh.nDelayMs), ++i;
        } else if (a == "--file" && i + 2 < argc) {
            std::string bytes;
            bOk = ReadFile(argv[i + 2], &bytes);
            files.emplace_back(argv[i + 1], bytes);
            i += 2;
        } else if (a == "--silent") {
            bh.bSilent = true;
        } else if (a == "--close-at-accept") {
            bh.bCloseAtAccept = true;
        } else if (a == "--bad-hello") {
            bh.bBadHello = true;
        } else if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else {
            bOk = false;
        }
        if (!bOk) {
            fprintf(stderr, "velmio-node-peer: bad argument \"%s\"\n%s", a.c_str(), kUsage);
            return 2;
        }
    }

    setvbuf(stdout, nullptr, _IOLBF, 0);
    cfg.fnLog = [](const peer::NodeEvent& e) { printf("%s\n", e.strLine.c_str()); };

    // The signals are taken by sigwait below, never by a handler, so they
    // are blocked before any thread starts (threads inherit the mask).
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    peer::NodeServer server(cfg);
    server.SetBehaviour(bh);
    for (auto& [hash, bytes] : files) server.AddFile(hash, bytes);
    int r = server.Start();
    if (r != 0) {
        fprintf(stderr, "velmio-node-peer: cannot listen on %s: %s\n", cfg.strListen.c_str(), strerror(-r));
        return 1;
    }
    int sig = 0;
    sigwait(&set, &sig);
    server.Stop();
    printf("stopped\n");
    return 0;
}
