// Choice of relay nodes: the login node, the node of each further relay
// connection and the transfer node of the login node's network.
//
// Login node: a single candidate is taken while it has no error; among several,
// the delay bound widens from 50 ms in steps of 80 ms (to 5010 ms at load 75,
// then to 3010 ms at load 101) and the first step that finds error-free nodes
// picks one of them at random. Transfer node: the first in list order within a
// delay bound widening from 50 ms in steps of 30 ms (to 3020 ms) at load 70,
// first among the least failed nodes, then among those with one error more.
//
// Errors are counted (by the relay connections) on the listed records that
// these functions hand out, so a failing node drops out of the choice.
#include <vector>

#include "kxLib/kxAddr.h"
#include "kxLib/kxLog.h"
#include "tunnel/VpnMain.h"

namespace {

constexpr int32_t kLoginPass1MaxDelay = 5000;
constexpr int32_t kLoginPass1Load = 75;
constexpr int32_t kLoginPass2MaxDelay = 3000;
constexpr int32_t kLoginPass2Load = 101;
constexpr int32_t kLoginDelayStep = 80;
constexpr int32_t kDelayBoundBase = 50;

constexpr int32_t kTransferMaxDelay = 3000;
constexpr int32_t kTransferDelayStep = 30;
constexpr int32_t kTransferLoad = 70;
constexpr int32_t kTransferErrorStart = 100;

bool SameAddress(const CNodeRecord& a, const CNodeRecord& b) {
    return a.strIp == b.strIp && a.strPort == b.strPort;
}

}  // namespace

uint32_t CVpnMain::GetConnectNode() {
    CAutoLock lock(this);
    const bool bSingle = m_vtNodesConnect.size() == 1;
    CNodeRecord* pNode = nullptr;
    if (bSingle) {
        CNodeRecord& only = m_vtNodesConnect[0];
        // Without an address a connect can only fail; count it as one.
        if (only.nErrorCount < 1 && !only.HasAddress()) only.nErrorCount += 1;
        if (only.nErrorCount >= 1) {
            KXLOG(
                "DisConnect for m_vtNodesConnect[0].nErrorCount > 0 "
                "...................................................................");
            DisConnect(1);
            return 0;
        }
        pNode = &only;
    } else {
        m_pCurNodeLogin.Reset();
        m_nCurNodeLogin = -1;
        for (int32_t d = 0; d < kLoginPass1MaxDelay && !pNode; d += kLoginDelayStep)
            pNode = GetConnectNode(d + kDelayBoundBase, kLoginPass1Load, 0);
        for (int32_t d = 0; d < kLoginPass2MaxDelay && !pNode; d += kLoginDelayStep)
            pNode = GetConnectNode(d + kDelayBoundBase, kLoginPass2Load, 0);
        if (!pNode) {
            KXLOG(
                "DisConnect for m_pCurNodeLogin == NULL "
                "...................................................................");
            DisConnect(1);
            return 0;
        }
    }

    m_pCurNodeLogin = *pNode;
    m_nCurNodeLogin = static_cast<int>(pNode - m_vtNodesConnect.data());
    m_strNodeId = CKxStringA::FromInt(pNode->nId);
    m_strIp = pNode->strIp + ":" + pNode->strPort;
    SetSockAddrHost(&m_addrNodeLogin, pNode->strIp.c_str(), static_cast<uint16_t>(pNode->strPort.ToInt()));
    // With several candidates the relay set may call back into the choice from
    // other threads while the login starts; with one it is held throughout.
    if (!bSingle) lock.Unlock();
    m_pHost->ResetConnectData();
    m_pHost->StartLogin();
    return 1;
}

CNodeRecord* CVpnMain::GetConnectNode(int32_t nDelay, int32_t nLoad, int32_t nError) {
    std::vector<CNodeRecord*> found;
    for (CNodeRecord& node : m_vtNodesConnect) {
        if (node.nDelay <= nDelay && node.nLoad <= nLoad && node.nErrorCount <= nError &&
            (node.nStatus & kNodeStatusExcluded) == 0 && node.HasAddress())
            found.push_back(&node);
    }
    KXLOG("nDelay:%d, nLoad:%d, nError:%d  size:------------%d----------", nDelay, nLoad, nError,
          static_cast<int>(found.size()));
    if (found.empty()) return nullptr;
    const uint32_t k = m_fnRandom() % static_cast<uint32_t>(found.size());
    KXLOG(" rand:------------%d----------", static_cast<int>(k));
    return found[k];
}

CNodeRecord* CVpnMain::GetCurConnectNode(int32_t nErrorTime) {
    KXLOG("GetCurConnectNode nErrorTime:%d", nErrorTime);
    if (nErrorTime < 1) {
        // The listed record, not the copy: errors counted on it must keep a
        // failing login node out of the next choice.
        const int n = m_nCurNodeLogin.load();
        if (n < 0 || n >= static_cast<int>(m_vtNodesConnect.size())) return nullptr;
        return &m_vtNodesConnect[n];
    }
    return GetTransferNode();
}

CNodeRecord* CVpnMain::GetTransferNode() {
    auto it = m_mapNodesTransfer.find(m_pCurNodeLogin.nNetworkNum);
    if (it == m_mapNodesTransfer.end()) return nullptr;
    std::vector<CNodeRecord>& list = it->second;

    // Nodes without an address never serve, so they do not set the bound.
    int32_t nLeast = kTransferErrorStart;
    for (const CNodeRecord& node : list) {
        if (node.HasAddress() && node.nErrorCount < nLeast) nLeast = node.nErrorCount;
    }
    for (int32_t nError : {nLeast, nLeast + 1}) {
        for (int32_t d = 0; d < kTransferMaxDelay; d += kTransferDelayStep) {
            const int32_t nDelay = d + kDelayBoundBase;
            for (CNodeRecord& node : list) {
                if (node.bInUse == 0 && node.HasAddress() && !SameAddress(node, m_pCurNodeLogin) &&
                    node.nDelay <= nDelay && node.nLoad <= kTransferLoad && node.nErrorCount <= nError)
                    return &node;
            }
        }
    }
    return nullptr;
}

void CVpnMain::ResetNodeErrors() {
    for (CNodeRecord& node : m_vtNodesConnect) node.nErrorCount = 0;
    for (auto& [nNetwork, list] : m_mapNodesTransfer) {
        for (CNodeRecord& node : list) node.nErrorCount = 0;
    }
}
