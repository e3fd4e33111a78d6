// The tool modes of the executable (see MainRole.h).
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/MainRole.h"
#include "kxLib/kxAddr.h"
#include "kxLib/kxDns.h"
#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxPack.h"
#include "kxLib/kxString.h"
#include "kxLib/kxText.h"
#include "kxLib/kxUdp.h"
#include "plat/gui.h"
#include "plat/msgbox.h"
#include "plat/random.h"

namespace {

constexpr int kDnsWaitMs = 4000;
constexpr int kDnsAnswerBytes = 8192;

std::string Narrow(const CKxStringW& w) {
    return std::string(KxWideToUtf8(w.c_str()).c_str());
}

}  // namespace

bool ParseHostPort(const std::string& text, sockaddr_in* out) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size() || text.size() - colon > 6)
        return false;
    const std::string host = text.substr(0, colon);
    uint32_t port = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        port = port * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    if (port > 65535) return false;
    in_addr a;
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_addr = a;
    out->sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

std::string EscapeForTerminal(const std::string& text) {
    std::string out;
    char buf[8];
    for (unsigned char c : text) {
        if (c >= 0x21 && c <= 0x7E) {
            out.push_back(static_cast<char>(c));
        } else {
            snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

int RunDnsTool(const std::vector<std::string>& args) {
    if (args.size() < 3) {
        fprintf(stderr, "velmio /dns: usage: /dns LOCAL_ADDR:PORT DOMAIN SERVER_ADDR:PORT\n");
        return 2;
    }
    sockaddr_in local, server;
    if (!ParseHostPort(args[0], &local) || !ParseHostPort(args[2], &server) || server.sin_port == 0) {
        fprintf(stderr, "velmio /dns: an address is not a.b.c.d:port\n");
        return 2;
    }
    uint16_t id = 0;
    if (plat::RandomBytes(&id, sizeof id) != 0) {
        fprintf(stderr, "velmio /dns: no random id\n");
        return 2;
    }
    CKxMemBuffer query;
    if (!BuildDnsQuery(&query, id, args[1].c_str())) {
        fprintf(stderr, "velmio /dns: %s is not a domain name\n", EscapeForTerminal(args[1]).c_str());
        return 2;
    }
    CUdpSocket sock;
    if (!sock.Create(local)) {
        fprintf(stderr, "velmio /dns: cannot bind %s: %s\n", args[0].c_str(), strerror(errno));
        return 2;
    }
    if (sock.SendTo(server, query.GetData(), query.GetSize()) != query.GetSize()) {
        fprintf(stderr, "velmio /dns: cannot send to %s: %s\n", args[2].c_str(), strerror(errno));
        return 2;
    }
    const std::string serverText = SockAddrToString(server).c_str();
    printf("%s send domain:%s to %s => %s\r\n", Narrow(GetTimeOfDayText()).c_str(), args[1].c_str(),
           serverText.c_str(), BytesToHex(query.GetData(), query.GetSize()).c_str());
    fflush(stdout);
    std::vector<uint8_t> answer(kDnsAnswerBytes);
    sockaddr_in from{};
    const int n = sock.RecvFrom(answer.data(), kDnsAnswerBytes, &from, kDnsWaitMs);
    if (n <= 0) {
        printf("%s recv time out\r\n", Narrow(GetTimeOfDayText()).c_str());
        return 0;
    }
    std::vector<uint32_t> addrs;
    ParseDnsResponse(answer.data(), n, addrs);
    const std::string ip = addrs.empty() ? "no_get_ip" : IpToString(addrs[0]);
    const std::string name = GetDnsQueryName(answer.data(), n, nullptr).c_str();
    printf("%s recv from %s ip:%s recv_data:=> %s %s\r\n", Narrow(GetTimeOfDayText()).c_str(),
           EscapeForTerminal(name).c_str(), SockAddrToString(from).c_str(), ip.c_str(),
           BytesToHex(answer.data(), n).c_str());
    return 0;
}

int RunDdnsTool(const std::vector<std::string>& args) {
    const std::string in = args.size() > 0 ? args[0] : "";
    const std::string out = args.size() > 1 ? args[1] : "";
    const bool bQuiet = args.size() > 2 && atoi(args[2].c_str()) == 1;
    const int ok =
        !in.empty() && !out.empty() && PackFile(KxUtf8ToWide(in.c_str()), KxUtf8ToWide(out.c_str()));
    if (!bQuiet) {
        plat::GuiInit(true);  // with a display the box is a dialog
        if (ok)
            plat::MessageBox("lsz file " + in + " to " + out + " ok.", "ok", plat::MsgIcon::kInfo);
        else
            plat::MessageBox("lsz file" + in + " to " + out + " fail.", "error", plat::MsgIcon::kError);
    }
    return ok ? 0 : 1;
}

int RunCrashTool(const std::vector<std::string>& args) {
    if (args.empty()) return 0;
    FILE* f = fopen(args[0].c_str(), "rb");
    if (!f) return 0;
    // The file is read and kept nowhere: at most 16 MiB of it.
    std::vector<char> buf(64 * 1024);
    size_t total = 0;
    while (total < kCrashToolMaxBytes) {
        const size_t want = std::min(buf.size(), kCrashToolMaxBytes - total);
        const size_t got = fread(buf.data(), 1, want, f);
        if (got == 0) break;
        total += got;
    }
    fclose(f);
    return 0;
}
