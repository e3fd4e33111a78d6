// velmio-relay-peer: the test relay server as a program, for demos and for
// tests that want it in a process of its own.
//
//   velmio-relay-peer --listen 127.0.0.1:PORT [--vpn SETTINGS] [--refuse] ...
//
// Prints one line per event to standard output; the first is
// "listening on a.b.c.d:port" (port 0 picks a free one). Runs until SIGINT or
// SIGTERM, then stops its threads and exits with 0.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tests/peer/relayPeer.h"
#include "tests/peer/relayTun.h"

namespace {

const char kUsage[] =
    "usage: velmio-relay-peer [options]\n"
    "  --listen A.B.C.D:PORT  address to accept on (default 127.0.0.1:0, 0 = any port)\n"
    "  --vpn SETTINGS         \"vpn\" member of the login answer's config\n"
    "  --address A.B.C.D      tunnel address of the login answer (default 10.77.0.2)\n"
    "  --dns1 A.B.C.D         first DNS server (default 10.77.0.1)\n"
    "  --dns2 A.B.C.D         second DNS server (default 10.77.0.1)\n"
    "  --user NAME            accept only this user, with the password in\n"
    "                         the environment variable VELMIO_RELAY_PEER_PASS\n"
    "  --packets drop|echo|tun  what to do with tunnel packets (default echo); tun:\n"
    "                         into a tun device of the server's own, and what it\n"
    "                         gives back to the client (needs --tun, --tun-local,\n"
    "                         --tun-peer and CAP_NET_ADMIN)\n"
    "  --tun NAME             the tun device's name\n"
    "  --tun-local A.B.C.D    its address\n"
    "  --tun-peer A.B.C.D     its point-to-point peer (the client's tunnel address)\n"
    "  --quiet-data           no line per tunnel packet, counts at the end only\n"
    "  --probe-ms MS          own delay test after MS idle (default 10000, 0 = never)\n"
    "  --refuse               refuse every login\n"
    "  --refuse-session       refuse every session\n"
    "  --silent               answer nothing\n"
    "  --delay MS             hold answers MS milliseconds\n"
    "  --close-after N        close a connection after N frames in data mode\n"
    "  --reorder              send tunnel packets in swapped pairs\n"
    "  --skip-seq N           never send tunnel packet number N (a lost packet)\n"
    "  --handshake-ms MS      close a connection without its first command after MS\n"
    "                         (default 10000, 0 = never)\n"
    "  --max-pending N        connections waiting for their first answer; a newer one\n"
    "                         closes the oldest (default 256)\n"
    "  --max-conns N          connections at once (default 4096)\n";

// Accepts a whole string holding a decimal number from 0 to 100000000 and leaves *out untouched
// otherwise. "250" gives 250; "12ms" fails because strtol stops at the m, and "" fails on the
// first check. A number too long for long comes back as LONG_MAX or LONG_MIN, outside the range,
// so the cast to int never loses digits.
bool ParseInt(const char* s, int* out) {
    char* end = nullptr;
    long v = strtol(s, &end, 10);
    if (!*s || *end || v < 0 || v > 100000000) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    peer::RelayConfig cfg;
    peer::RelayBehaviour bh;
    bool bTun = false;
    std::string strTun, strTunLocal, strTunPeer;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that needs a value but stands last matches no branch, because each such branch
        // also tests bHasValue. It falls to the final else and is reported as a bad argument.
        bool bHasValue = i + 1 < argc;
        const char* v = bHasValue ? argv[i + 1] : "";
        bool bOk = true;
        if (a == "--listen" && bHasValue) {
            cfg.strListen = v, ++i;
        } else if (a == "--vpn" && bHasValue) {
            cfg.strVpn = v, ++i;
        } else if (a == "--address" && bHasValue) {
            cfg.strTunnelAddr = v, ++i;
        } else if (a == "--dns1" && bHasValue) {
            cfg.strDns1 = v, ++i;
        } else if (a == "--dns2" && bHasValue) {
            cfg.strDns2 = v, ++i;
        } else if (a == "--user" && bHasValue) {
            cfg.strUser = v, ++i;
            // The password is read from the environment, so it never stands in the argument list.
            // With the variable unset it becomes the empty string.
            const char* pass = getenv("VELMIO_RELAY_PEER_PASS");
            cfg.strPass = pass ? pass : "";
        } else if (a == "--packets" && bHasValue) {
            // "tun" only sets a flag here. The device needs three more options, which may come
            // later on the command line, so they are checked together after the loop.
            std::string m = v;
            ++i;
            if (m == "drop")
                cfg.packetMode = peer::PacketMode::kDrop;
            else if (m == "echo")
                cfg.packetMode = peer::PacketMode::kEcho;
            else if (m == "tun")
                bTun = true;
            else
                bOk = false;
        } else if (a == "--tun" && bHasValue) {
            strTun = v, ++i;
        } else if (a == "--tun-local" && bHasValue) {
            strTunLocal = v, ++i;
        } else if (a == "--tun-peer" && bHasValue) {
            strTunPeer = v, ++i;
        } else if (a == "--quiet-data") {
            cfg.bQuietData = true;
        } else if (a == "--probe-ms" && bHasValue) {
            // The comma binds weaker than the assignment: bOk gets ParseInt's result, and ++i then
            // steps over the value whether or not it parsed.
            bOk = ParseInt(v, &cfg.nProbeIdleMs), ++i;
        } else if (a == "--delay" && bHasValue) {
            bOk = ParseInt(v, &bh.nDelayMs), ++i;
        } else if (a == "--close-after" && bHasValue) {
            bOk = ParseInt(v, &bh.nCloseAfterFrames), ++i;
        } else if (a == "--handshake-ms" && bHasValue) {
            bOk = ParseInt(v, &cfg.nHandshakeMs), ++i;
        } else if (a == "--max-pending" && bHasValue) {
            bOk = ParseInt(v, &cfg.nMaxPending), ++i;
        } else if (a == "--max-conns" && bHasValue) {
            bOk = ParseInt(v, &cfg.nMaxConnections), ++i;
        } else if (a == "--refuse") {
            bh.bRefuseLogin = true;
        } else if (a == "--refuse-session") {
            bh.bRefuseSession = true;
        } else if (a == "--silent") {
            bh.bSilent = true;
        } else if (a == "--reorder") {
            bh.bReorder = true;
        } else if (a == "--skip-seq" && bHasValue) {
            int n = 0;
            bOk = ParseInt(v, &n), ++i;
            bh.nSkipSeq = n;
        } else if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else {
            bOk = false;
        }
        if (!bOk) {
            fprintf(stderr, "velmio-relay-peer: bad argument \"%s\"\n%s", a.c_str(), kUsage);
            // Exit code 2 stands for a wrong command line, 1 for a device or listening address
            // that could not be opened.
            return 2;
        }
    }

    // On a pipe, stdout would be fully buffered, and a parent waiting for the "listening on" line
    // would not see it. Line buffering has to be set before the first output.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    cfg.fnLog = [](const peer::RelayEvent& e) { printf("%s\n", e.strLine.c_str()); };

    // The signals are taken by sigwait below, never by a handler, so they
    // are blocked before any thread starts (threads inherit the mask).
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A signal that arrives between this call and sigwait stays pending and ends the wait at once,
    // so an early SIGTERM still leads to the orderly stop.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    peer::RelayTun tun;
    if (bTun) {
        if (strTun.empty() || strTunLocal.empty() || strTunPeer.empty()) {
            fprintf(stderr, "velmio-relay-peer: --packets tun needs --tun, --tun-local and --tun-peer\n%s",
                    kUsage);
            return 2;
        }
        // Open gives 0 or a negative errno value, hence the sign change for strerror. Server.Start
        // below reports failure in the same way.
        if (int e = tun.Open(strTun, strTunLocal, strTunPeer)) {
            fprintf(stderr, "velmio-relay-peer: tun device %s: %s\n", strTun.c_str(), strerror(-e));
            return 1;
        }
        // Works on cfg itself, so it has to run before the server is built from cfg.
        tun.Configure(&cfg);
    }
    // One store serves both the server and the tun device: the server is built on it, and the
    // device gets the same one in Start.
    auto store = std::make_shared<peer::RelaySessionStore>();
    peer::RelayServer server(cfg, store);
    // Set before Start, so the first connection already meets the chosen behaviour.
    server.SetBehaviour(bh);
    int r = server.Start();
    if (r != 0) {
        fprintf(stderr, "velmio-relay-peer: cannot listen on %s: %s\n", cfg.strListen.c_str(), strerror(-r));
        return 1;
    }
    if (bTun) tun.Start(store);
    int sig = 0;
    // The main thread rests here while other threads do the work. The value of sig is not looked
    // at, as SIGINT and SIGTERM end the program alike.
    sigwait(&set, &sig);
    // Stopped in the reverse order of starting, the device before the server whose store it uses.
    // This runs without --packets tun as well, on a device that was neither opened nor started.
    tun.Stop();
    server.Stop();
    // The totals are read after both stops, so they cover packets handled up to the end. The
    // server object must still exist here.
    if (cfg.bQuietData)
        printf("tunnel packets: %llu received, %llu sent\n",
               static_cast<unsigned long long>(server.Count(peer::RelayEvent::kDataRecv)),
               static_cast<unsigned long long>(server.Count(peer::RelayEvent::kDataSent)));
    printf("stopped\n");
    return 0;
}
