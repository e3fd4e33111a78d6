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
        bool bWake;
        {
            std::lock_guard<std::mutex> lock(m_lockQueue);
            if (m_vtQueue.size() >= kMaxQueued) return;
            bWake = m_vtQueue.empty();
            std::vector<uint8_t> b;
            if (!m_vtSpare.empty()) {
                b.swap(m_vtSpare.back());
                m_vtSpare.pop_back();
            }
            b.assign(p, p + n);
            m_vtQueue.push_back(std::move(b));
        }
        if (bWake) m_cvQueue.notify_one();
    };
}

void RelayTun::Start(std::shared_ptr<RelaySessionStore> store) {
    m_store = std::move(store);
    m_writer = std::thread([this] { RunWriter(); });
    m_thread = std::thread([this] { Run(); });
}

void RelayTun::Stop() {
    if (m_writer.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_lockQueue);
            m_bStop = true;
        }
        m_cvQueue.notify_one();
        m_writer.join();
    }
    if (!m_thread.joinable()) return;
    plat::Wake(m_nWake);
    m_thread.join();
}

void RelayTun::RunWriter() {
    std::vector<std::vector<uint8_t>> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_lockQueue);
            // The written buffers go back for reuse.
            for (std::vector<uint8_t>& b : batch)
                if (m_vtSpare.size() < kMaxQueued) m_vtSpare.push_back(std::move(b));
            batch.clear();
            m_cvQueue.wait(lock, [this] { return m_bStop || !m_vtQueue.empty(); });
            if (m_bStop) return;
            batch.swap(m_vtQueue);
        }
        for (const std::vector<uint8_t>& b : batch) {
            long n = plat::TunWrite(m_fd, b.data(), b.size());
            // The device's queue is full: wait for room once, as the kernel
            // would have held a blocking writer.
            if (n == -EAGAIN && plat::TunWaitWritable(m_fd, 100, -1) == 0)
                n = plat::TunWrite(m_fd, b.data(), b.size());
            if (n == static_cast<long>(b.size())) ++m_nIn;
        }
    }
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
        // is dropped, as a router without a route would. What else waits is
        // read without a wait in between.
        const std::string session = Session();
        for (; n > 0; n = plat::TunReadNow(m_fd, buf.data(), buf.size()))
            if (!session.empty() && m_store->SendPacket(session, buf.data(), static_cast<size_t>(n)))
                ++m_nOut;
        if (n == 0) return;
    }
}

}  // namespace peer
