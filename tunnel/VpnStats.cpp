// The statistics window and the send choice (see VpnStats.h).
#include "tunnel/VpnStats.h"

namespace {

constexpr int32_t kWindowMinCapacity = 3;
constexpr int32_t kWindowBelowMin = 2;
constexpr int32_t kWindowMaxCapacity = 80000;

// Round robin: cursor + 1, cursor + 2, ... cursor + n, the first idle one;
// all busy: the one after the cursor.
int RoundRobin(const std::vector<VpnSendCandidate>& vt, int32_t* pnCursor) {
    const int n = static_cast<int>(vt.size());
    for (int i = 1; i <= n; ++i) {
        const int k = (*pnCursor + i) % n;
        if (!vt[k].bBusy) {
            *pnCursor = k;
            return k;
        }
    }
    *pnCursor = (*pnCursor + 1) % n;
    return *pnCursor;
}

// Stay: cursor, cursor + 1, ... the first idle one; all busy: the cursor's.
int Stay(const std::vector<VpnSendCandidate>& vt, int32_t* pnCursor) {
    const int n = static_cast<int>(vt.size());
    for (int i = 0; i < n; ++i) {
        const int k = (*pnCursor + i) % n;
        if (!vt[k].bBusy) {
            *pnCursor = k;
            return k;
        }
    }
    return *pnCursor;
}

int FirstIdleLogin(const std::vector<VpnSendCandidate>& vt) {
    for (size_t i = 0; i < vt.size(); ++i) {
        if (vt[i].bLogin && !vt[i].bBusy) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

void CVpnStatWindow::SetCapacity(int32_t nCapacity) {
    CAutoLock lock(this);
    if (nCapacity < kWindowMinCapacity) nCapacity = kWindowBelowMin;
    if (nCapacity > kWindowMaxCapacity) nCapacity = kWindowMaxCapacity;
    m_nCapacity = nCapacity;
    // Never hold more samples than the new capacity allows.
    if (static_cast<int32_t>(m_vtSamples.size()) > m_nCapacity) m_vtSamples.resize(m_nCapacity);
    m_nIndex = 0;
}

int32_t CVpnStatWindow::GetCapacity() {
    CAutoLock lock(this);
    return m_nCapacity;
}

void CVpnStatWindow::Add(uint32_t nSample) {
    CAutoLock lock(this);
    if (static_cast<int32_t>(m_vtSamples.size()) < m_nCapacity) {
        m_vtSamples.push_back(static_cast<int32_t>(nSample));
    } else {
        m_vtSamples[m_nIndex] = static_cast<int32_t>(nSample);
        if (++m_nIndex >= m_nCapacity) m_nIndex = 0;
    }
    int64_t llSum = 0;
    for (int32_t v : m_vtSamples) llSum += v;
    m_nAverage = static_cast<uint32_t>(llSum / static_cast<int64_t>(m_vtSamples.size()));
}

uint32_t CVpnStatWindow::GetAverage() {
    CAutoLock lock(this);
    return m_nAverage;
}

int VpnChooseSend(int32_t nType, const std::vector<VpnSendCandidate>& vtCand, int32_t* pnCursor) {
    const int n = static_cast<int>(vtCand.size());
    if (n == 0) return -1;
    if (n == 1) return 0;
    if (*pnCursor >= n || *pnCursor < 0) *pnCursor = 0;
    switch (nType) {
        case VPN_SEND_ROUND_ROBIN:
            return RoundRobin(vtCand, pnCursor);
        case VPN_SEND_LOGIN_FIRST: {
            const int k = FirstIdleLogin(vtCand);
            return k >= 0 ? k : RoundRobin(vtCand, pnCursor);
        }
        case VPN_SEND_LOGIN_THEN_STAY: {
            const int k = FirstIdleLogin(vtCand);
            return k >= 0 ? k : Stay(vtCand, pnCursor);
        }
        default:
            return Stay(vtCand, pnCursor);
    }
}
