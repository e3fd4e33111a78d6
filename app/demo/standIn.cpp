// The stand-in main process and log viewer (see standIn.h).
#include "app/demo/standIn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "app/TunnelRole.h"
#include "kxLib/kxLog.h"
#include "tunnel/VpnMain.h"

namespace {

CStandInMain* g_pStandIn = nullptr;

const char* CmdName(int32_t n) {
    switch (n) {
        case kCmdVpnConnected:
            return "connected";
        case kCmdVpnDisconnected:
            return "disconnected";
        case kCmdVpnReady:
            return "ready";
        case kCmdVpnTraffic:
            return "traffic";
        case kCmdVpnTunError:
            return "device failed";
        case kCmdVpnNode:
            return "current node";
        default:
            return "";
    }
}

}  // namespace

// ---- log viewer -----------------------------------------------------------------

bool CLogViewer::Start() {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_fdWake = eventfd(0, EFD_CLOEXEC);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (m_fd < 0 || m_fdWake < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        return false;
    m_nPort = ntohs(a.sin_port);
    m_thread = std::thread([this] { Run(); });
    return true;
}

void CLogViewer::Stop() {
    if (m_thread.joinable()) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t w = write(m_fdWake, &one, sizeof one);
        m_thread.join();
    }
    for (int* fd : {&m_fd, &m_fdWake}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void CLogViewer::Run() {
    static unsigned char buf[65536];
    for (;;) {
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_fdWake, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t got = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got < 4) continue;
        uint32_t tag;
        memcpy(&tag, buf, 4);
        if (tag == KX_UDPLOG_HELLO) {
            const uint32_t ack = KX_UDPLOG_ACK;
            sendto(m_fd, &ack, 4, 0, reinterpret_cast<sockaddr*>(&from), n);
            continue;
        }
        if (tag != KX_UDPLOG_RECORD || got < 6) continue;
        size_t len = buf[4] | (buf[5] << 8), at = 6;
        if (len == 0xFFFF && got >= 10) {
            uint32_t l32;
            memcpy(&l32, buf + 6, 4);
            len = l32;
            at = 10;
        }
        if (at + len > static_cast<size_t>(got)) continue;
        std::string line(reinterpret_cast<char*>(buf + at), len);
        const size_t tab = line.find("\t\t");
        if (tab != std::string::npos) line.resize(tab);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_vtLines.push_back(line);
        }
        m_cv.notify_all();
        if (fnLine) fnLine(line);
    }
}

std::vector<std::string> CLogViewer::Lines() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_vtLines;
}

bool CLogViewer::WaitLine(const std::string& text, int ms) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        for (const std::string& l : m_vtLines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    });
}

// ---- stand-in main -------------------------------------------------------------

bool CStandInMain::Start(const std::string& parent) {
    std::string tmpl = parent + "standin-XXXXXX";
    if (!mkdtemp(tmpl.data())) return false;
    m_strBase = tmpl + "/";
    const std::string folder = m_strBase + "velmio/";
    mkdir(folder.c_str(), 0700);
    HideWndSetChannel(folder, plat::kNoUid);
    g_pStandIn = this;
    for (int32_t n = kCmdFirst; n <= kCmdLast; ++n)
        HideWndSetCmd(n, [](int32_t nCmd, CKxMemBuffer* p) { g_pStandIn->OnCmd(nCmd, p); });
    if (m_loop.Open() != 0 || !m_wnd.Create(kChannelMain, &m_loop)) return false;
    m_thread = std::thread([this] {
        m_loop.Run([this](uint32_t msg, uintptr_t) {
            if (msg == kMsgRunCmdQueue) HideWndRunCmds();
            if (msg == kMsgVpnQuit) m_loop.Quit();
        });
    });
    return true;
}

void CStandInMain::Stop() {
    if (m_thread.joinable()) {
        m_loop.Post(kMsgVpnQuit, 0);
        m_thread.join();
    }
    m_wnd.Destroy();
}

void CStandInMain::SetOnCmd(std::function<void(int32_t nCmd, const std::string& data)> fn) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_fnOnCmd = std::move(fn);
}

void CStandInMain::SetRequest(const std::string& request) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_strRequest = request;
}

bool CStandInMain::SpawnTunnel(const std::string& exe, uint16_t nLogPort, plat::Process* pOut,
                               const std::vector<std::string>& extra) {
    std::vector<std::string> args = {exe, kTunnelSwitch};
    args.insert(args.end(), extra.begin(), extra.end());
    plat::SpawnOptions opt;
    opt.env = {"XDG_RUNTIME_DIR=" + m_strBase,
               std::string(KX_UDPLOG_PORT_ENV) + "=" + std::to_string(nLogPort)};
    // Outside a namespace of its own the tunnel must not take the machine's
    // routes: no device then.
    if (!m_bRealDevice) opt.env.push_back(std::string(kTunDeviceEnv) + "=off");
    opt.env.insert(opt.env.end(), m_vtEnv.begin(), m_vtEnv.end());
    if (!m_vtPrefix.empty()) {
        args.insert(args.begin(), m_vtPrefix.begin(), m_vtPrefix.end());
        return plat::SpawnProcess(m_vtPrefix.front(), args, opt, pOut) == 0;
    }
    return plat::SpawnProcess(exe, args, opt, pOut) == 0;
}

int CStandInMain::SendToTunnel(int32_t nCmd, const void* pData, int32_t nLength) {
    return m_tunnel.Send(nCmd, pData, nLength);
}

void CStandInMain::OnCmd(int32_t nCmd, CKxMemBuffer* pData) {
    StandInCmd c;
    c.nCmd = nCmd;
    if (pData) c.strData.assign(reinterpret_cast<char*>(pData->GetCurPtr()), pData->GetRemaining());
    std::string request;
    std::function<void(int32_t, const std::string&)> onCmd;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_vtCmds.push_back(c);
        request = m_strRequest;
        onCmd = m_fnOnCmd;
    }
    m_cv.notify_all();
    if (onCmd) onCmd(nCmd, c.strData);
    if (fnSay) {
        std::string say = "main <- " + std::to_string(nCmd) + " " + CmdName(nCmd);
        TrafficFigures t;
        if (nCmd == kCmdVpnTraffic && ReadTraffic(c.strData, &t))
            say += ": down " + std::to_string(t.llDown) + " B, up " + std::to_string(t.llUp) + " B";
        if (nCmd == kCmdVpnNode) say += ": \"" + std::string(c.strData.c_str()) + "\"";
        fnSay(say);
    }
    if (nCmd == kCmdVpnReady && !request.empty()) {
        const int r = SendToTunnel(kCmdVpnConnect, request.c_str(), static_cast<int32_t>(request.size() + 1));
        if (fnSay)
            fnSay("main -> 138 connect request (" + std::to_string(request.size() + 1) +
                  " bytes): " + (r == 1 ? "8088" : "not delivered"));
    }
}

std::vector<StandInCmd> CStandInMain::Cmds() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_vtCmds;
}

int CStandInMain::Count(int32_t nCmd) {
    std::lock_guard<std::mutex> lock(m_lock);
    int n = 0;
    for (const StandInCmd& c : m_vtCmds) n += c.nCmd == nCmd;
    return n;
}

bool CStandInMain::WaitCmd(int32_t nCmd, int ms, int n, StandInCmd* pOut) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        int seen = 0;
        for (const StandInCmd& c : m_vtCmds) {
            if (c.nCmd == nCmd && ++seen == n) {
                if (pOut) *pOut = c;
                return true;
            }
        }
        return false;
    });
}

bool ReadTraffic(const std::string& data, TrafficFigures* out) {
    if (data.size() != 32) return false;
    uint64_t v[4];
    for (int i = 0; i < 4; ++i) {
        v[i] = 0;
        for (int b = 7; b >= 0; --b) v[i] = v[i] << 8 | static_cast<uint8_t>(data[i * 8 + b]);
    }
    *out = {v[0], v[1], v[2], v[3]};
    return true;
}
