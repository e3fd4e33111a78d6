// The loopback rig of the relay tests (see relay_rig_util.h).
#include "tunnel/tests/relay_rig_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kxLib/kxIocp.h"
#include "kxLib/kxMemPool.h"
#include "kxLib/kxText.h"
#include "proto/proSession.h"

namespace {

// A counted object that stands for one held host route.
class CFakeRoute : public CKxRef {};

std::string NodeJson(const RigNode& n) {
    return "{\"id\":" + std::to_string(n.nId) + ",\"ip\":\"127.0.0.1\",\"port\":\"" +
           std::to_string(n.nPort) + "\",\"network_num\":" + std::to_string(n.nNetwork) +
           ",\"load_add\":10,\"name\":\"n" + std::to_string(n.nId) + "\"}";
}

}  // namespace

void CRelayTestHost::ResetConnectData() {
    CRecordingHost::ResetConnectData();
    pSet->ResetConnectData();
}

void CRelayTestHost::StartLogin() {
    CRecordingHost::StartLogin();
    pSet->StartLogin();
}

void CRelayTestHost::DisConnect(int32_t flag) {
    const std::string strSession = fnSession ? fnSession() : std::string();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_vtDisconnects.push_back(flag);
        m_vtDisconnectSessions.push_back(strSession);
    }
    if (flag) pSet->Logout();
}

std::vector<int32_t> CRelayTestHost::Disconnects() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_vtDisconnects;
}

std::vector<std::string> CRelayTestHost::DisconnectSessions() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_vtDisconnectSessions;
}

CKxAutoReleaseT<CKxRef> CFakeHostRoutes::HoldHostRoute(uint32_t nIp) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_vtHeld.push_back(nIp);
    return CKxAutoReleaseT<CKxRef>(new CFakeRoute());
}

std::vector<uint32_t> CFakeHostRoutes::Held() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_vtHeld;
}

CRelayRig::CRelayRig() : main(&host), core(&main, &set), store(std::make_shared<peer::RelaySessionStore>()) {
    CKxIocp::GetInstance()->Create(3);
    // Relays take hellos of client type 1 only, the type the client's
    // start-up sets.
    PRO_SetDefaultClientType(1);
    host.pSet = &set;
    host.fnSession = [this] { return Session(); };
    set.SetCore(&core);
    set.SetHostRoutes(&routes);
    set.SetClock([this] { return Now(); });
    // The first candidate in list order, so that node choice is repeatable.
    main.SetRandomSource([] { return 0u; });
    core.fnLoginOk = [this](const CKxStringA& strSession, uint32_t nIp, uint32_t, uint32_t) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_strSession = strSession.c_str();
        m_nIp = nIp;
    };
    core.fnRecvData = [this](std::list<CKxMemBuffer*>& list) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_strSession.empty()) m_nPacketsBeforeLogin += static_cast<int>(list.size());
        for (CKxMemBuffer* p : list) m_vtPackets.emplace_back(p->GetCurPtr(), p->GetData() + p->GetSize());
        CKxMemPool::FreeMemList(list);
    };
}

CRelayRig::~CRelayRig() {
    // Connections first: their handlers reach the set and the core.
    set.CloseAllConnections();
    WaitFor([] { return CKxCheckNewCount<CKxIocpTcp>::GetLiveCount() == 0; }, 2000);
    for (auto& s : servers) s->Stop();
    for (int fd : m_vtDeadFds) close(fd);
}

peer::RelayServer* CRelayRig::StartServer(peer::RelayConfig cfg, int nProbeIdleMs) {
    cfg.nProbeIdleMs = nProbeIdleMs;
    servers.push_back(std::make_unique<peer::RelayServer>(std::move(cfg), store));
    if (servers.back()->Start() != 0) return nullptr;
    return servers.back().get();
}

uint16_t CRelayRig::DeadPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    m_vtDeadFds.push_back(fd);
    return ntohs(a.sin_port);
}

void CRelayRig::Connect(const std::vector<RigNode>& vtConnect, const std::vector<RigNode>& vtTransfer,
                        const char* pszVpnConfig, const std::string& strUser) {
    std::string json =
        "{\"user\":\"" + strUser + "\",\"pass\":\"pw\",\"connect_data\":\"cd\",\"profession\":\"p\",";
    json += "\"isNotUseTun\":\"0\",\"vpn_config\":\"" + std::string(pszVpnConfig) + "\",\"connectNode\":[";
    for (size_t i = 0; i < vtConnect.size(); ++i) json += (i ? "," : "") + NodeJson(vtConnect[i]);
    json += "],\"transfer\":[";
    for (size_t i = 0; i < vtTransfer.size(); ++i) json += (i ? "," : "") + NodeJson(vtTransfer[i]);
    json += "],\"itemdelays\":{";
    bool bFirst = true;
    for (const auto* list : {&vtConnect, &vtTransfer}) {
        for (const RigNode& n : *list) {
            json += (bFirst ? "" : ",") +
                    ("\"" + std::to_string(n.nId) + "\":{\"delay\":" + std::to_string(n.nDelay) + "}");
            bFirst = false;
        }
    }
    json += "}}";
    main.BeginConnect(json.c_str(), static_cast<int32_t>(json.size() + 1));
}

int64_t CRelayRig::Now() const {
    return NowMs() + m_llOffset.load();
}

bool CRelayRig::WaitFor(const std::function<bool()>& pred, int nMs) {
    const int64_t llEnd = NowMs() + nMs;
    while (!pred()) {
        if (NowMs() > llEnd) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool CRelayRig::WaitLogin() {
    return WaitFor([this] { return !Session().empty() && !set.GetSendList().empty(); });
}

std::string CRelayRig::Session() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_strSession;
}

uint32_t CRelayRig::TunnelIp() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nIp;
}

std::vector<std::vector<uint8_t>> CRelayRig::Packets() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_vtPackets;
}

int CRelayRig::PacketsBeforeLogin() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nPacketsBeforeLogin;
}

bool HasEvent(const peer::RelayServer& server, peer::RelayEvent::Kind kind, int64_t nValue) {
    for (const peer::RelayEvent& e : server.Events()) {
        if (e.kind == kind && (nValue < 0 || e.nValue == static_cast<uint32_t>(nValue))) return true;
    }
    return false;
}

bool WaitEvent(const peer::RelayServer& server, peer::RelayEvent::Kind kind, int64_t nValue,
               peer::RelayEvent* pOut) {
    return server.WaitEvent(
        [&](const peer::RelayEvent& e) {
            return e.kind == kind && (nValue < 0 || e.nValue == static_cast<uint32_t>(nValue));
        },
        CRelayRig::kWaitMs, pOut);
}
