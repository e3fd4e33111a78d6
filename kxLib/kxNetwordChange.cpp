// The address-change watcher (see kxNetwordChange.h).
#include "kxLib/kxNetwordChange.h"

#include <cerrno>
#include <cstring>

#include "kxLib/kxLog.h"
#include "kxLib/kxText.h"
#include "plat/fd.h"
#include "plat/netwatch.h"
#include "plat/socket.h"

CKxNetwordChange::CKxNetwordChange() : m_fnClock([] { return NowMs(); }) {
    plat::OpenWake(&m_fdWake);
}

CKxNetwordChange::~CKxNetwordChange() {
    if (m_fdWake >= 0) plat::CloseFd(m_fdWake);
}

bool CKxNetwordChange::IsChangeAccepted(int64_t llStart, int64_t llNow) {
    const int64_t elapsed = llNow - llStart;
    return elapsed > kQuietMs;
}

CKxNetwordChange::WaitVerdict CKxNetwordChange::ClassifyWait(int nWaitResult) {
    if (nWaitResult == 0) return kNothing;
    // Dropped notices were changes all the same.
    if (nWaitResult > 0 || nWaitResult == -ENOBUFS) return kChange;
    return kEnd;
}

void CKxNetwordChange::Stop() {
    SetQuit();
    if (m_fdWake >= 0) plat::Wake(m_fdWake);
}

void CKxNetwordChange::OnThread() {
    m_llStart = m_fnClock();
    int fd = -1;
    int r = plat::NetWatchOpen(&fd);
    if (r) {
        KXLOG("address notices cannot be had: %s", strerror(-r));
        m_nResult = -r;
        return;
    }
    while (!IsQuit() && !GetGlobalThreadQuit().IsQuit()) {
        r = plat::NetWatchWait(fd, m_fdWake, -1);
        if (IsQuit() || GetGlobalThreadQuit().IsQuit()) break;
        const WaitVerdict v = ClassifyWait(r);
        if (v == kNothing) continue;
        if (v == kEnd) {
            KXLOG("address notices failed: %s", strerror(-r));
            m_nResult = -r;
            break;
        }
        ++m_nSeen;
        const int64_t llNow = m_fnClock();
        if (!IsChangeAccepted(m_llStart, llNow)) continue;
        KXLOG("ip change: %d", static_cast<int>(llNow - m_llStart));
        OnIpChange();
    }
    plat::CloseFd(fd);
}
