// The test relay server's tun mode (see relayTun.h).
#include "tests/peer/relayTun.h"

#include <arpa/inet.h>

#include <cerrno>
#include <vector>

#include "plat/fd.h"
#include "plat/route.h"
#include "plat/socket.h"
#include "plat/tun.h"

namespace peer {

RelayTun::~RelayTun() {
    Stop();
    plat::TunClose(m_fd);
    plat::CloseFd(m_nWake);
}

int RelayTun::Open(const std::string& name, const std::string& local, const std::string& peer) {
    in_addr l{}, p{};
    if (inet_pton(AF_INET, local.c_str(), &l) != 1 || inet_pton(AF_INET, peer.c_str(), &p) != 1)
        return -EINVAL;
    std::string ifname;
    if (int e = plat::TunOpen(name.c_str(), &ifname, &m_fd)) return e;
    if (int e = plat::OpenWake(&m_nWake)) return e;
    const int idx = plat::LinkIndex(ifname);
    plat::RouteTable& k = plat::SystemRoutes();
    if (int e = k.SetPointToPoint(idx, l.s_addr, p.s_addr)) return e;
    return k.SetLinkUp(idx, true);
}

void RelayTun::Configure(RelayConfig* cfg) {
    cfg->packetMode = PacketMode::kCallback;
    cfg->fnPacket = [this](const std::string& strSession, const uint8_t* p, size_t n, uint32_t) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_strSession != strSession) m_strSession = strSession;
        }
        if (plat::TunWrite(m_fd, p, n) == static_cast<long>(n)) ++m_nIn;
    };
}

void RelayTun::Start(std::shared_ptr<RelaySessionStore> store) {
    m_store = std::move(store);
    m_thread = std::thread([this] { Run(); });
}

void RelayTun::Stop() {
    if (!m_thread.joinable()) return;
    plat::Wake(m_nWake);
    m_thread.join();
}

std::string RelayTun::Session() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_strSession;
}

void RelayTun::Run() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        long n = plat::TunRead(m_fd, buf.data(), buf.size(), -1, m_nWake);
        if (n == -ECANCELED || n == 0) return;
        if (n < 0) {
            if (n == -ETIMEDOUT || n == -EAGAIN || n == -EINTR) continue;
            return;
        }
        // Until the client sends, nothing is known to answer: the packet
        // is dropped, as a router without a route would.
        const std::string session = Session();
        if (!session.empty() && m_store->SendPacket(session, buf.data(), static_cast<size_t>(n))) ++m_nOut;
    }
}

}  // namespace peer
