// velmio-web-peer: the test web server as a program, for demos and for tests
// that want it in a process of its own.
//
//   velmio-web-peer [--tls --ca-out FILE] [--body TEXT | --body-file FILE] [--chunked]
//
// Serves on 127.0.0.1 and a free port, answering every request with the
// body. With --tls it makes the test certificates, serves with the leaf for
// "localhost" and writes the CA certificate the client must trust to FILE.
// The first line of its output is "listening on 127.0.0.1:PORT"; then one
// line per request: "request: " and its request line. Runs until SIGINT or
// SIGTERM, then stops its threads and exits with 0.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/peer/testCa.h"
#include "tests/peer/webPeer.h"

namespace {

const char kUsage[] =
    "usage: velmio-web-peer [options]\n"
    "  --tls             serve HTTPS with a certificate for \"localhost\"\n"
    "  --ca-out FILE     with --tls: write the CA certificate to trust to FILE\n"
    "  --body TEXT       the reply body (default \"ok\")\n"
    "  --body-file FILE  the reply body, read from FILE\n"
    "  --chunked         send the body in chunks of 4096 bytes\n";

}  // namespace

int main(int argc, char** argv) {
    bool bTls = false, bChunked = false;
    std::string caOut, body = "ok";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool bHasValue = i + 1 < argc;
        const char* v = bHasValue ? argv[i + 1] : "";
        bool bOk = true;
        if (a == "--tls") {
            bTls = true;
        } else if (a == "--chunked") {
            bChunked = true;
        } else if (a == "--ca-out" && bHasValue) {
            caOut = v, ++i;
        } else if (a == "--body" && bHasValue) {
            body = v, ++i;
        } else if (a == "--body-file" && bHasValue) {
            std::ifstream f(v, std::ios::binary);
            std::ostringstream text;
            text << f.rdbuf();
            bOk = static_cast<bool>(f);
            body = text.str(), ++i;
        } else if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else {
            bOk = false;
        }
        if (!bOk) {
            fprintf(stderr, "velmio-web-peer: bad argument \"%s\"\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    if (bTls && caOut.empty()) {
        fprintf(stderr, "velmio-web-peer: --tls needs --ca-out\n%s", kUsage);
        return 2;
    }

    setvbuf(stdout, nullptr, _IOLBF, 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    const peer::TestPki* pki = bTls ? &peer::GetTestPki() : nullptr;
    if (pki) {
        std::ofstream f(caOut, std::ios::binary | std::ios::trunc);
        f << pki->caPem;
        if (!f.flush()) {
            fprintf(stderr, "velmio-web-peer: cannot write %s\n", caOut.c_str());
            return 1;
        }
    }
    peer::WebServer server(pki ? &pki->localhost : nullptr);
    peer::WebBehaviour b;
    b.reply = bChunked ? peer::ReplyChunked(body, std::vector<size_t>(body.size() / 4096 + 1, 4096))
                       : peer::ReplyWithLength(body);
    server.SetBehaviour(b);
    server.SetRequestCallback(
        [](const std::string& req) { printf("request: %s\n", req.substr(0, req.find("\r\n")).c_str()); });
    if (!server.Start()) {
        fprintf(stderr, "velmio-web-peer: cannot listen on 127.0.0.1\n");
        return 1;
    }
    printf("listening on 127.0.0.1:%u\n", server.GetPort());
    int sig = 0;
    sigwait(&set, &sig);
    server.Stop();
    printf("stopped\n");
    return 0;
}
