// The fake system of the adapter-mode device (see fake_tap_util.h).
#include "tunnel/tests/fake_tap_util.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "plat/tun.h"

CFakeTapSystem::CFakeTapSystem(plat::FakeRouteTable* pTable) : m_pTable(pTable) {
    plat::FakeTunOpen(&m_nNextDevice, &m_nNextStack);
}

CFakeTapSystem::~CFakeTapSystem() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_nNextDevice >= 0) close(m_nNextDevice);
    if (m_nNextStack >= 0) close(m_nNextStack);
    for (int fd : m_vtStacks) close(fd);
}

int CFakeTapSystem::MakeNode(const std::string&) {
    ++nMakeNode;
    if (!bMakeNodeFixes) return -EPERM;
    nNodeState = 0;
    return 0;
}

int CFakeTapSystem::Open(const std::string&, const std::string& strName, std::string* pName, int* pFd) {
    if (nNodeState != 0) return -ENOENT;
    if (int e = nOpenError.load()) return e;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_nNextDevice < 0 && plat::FakeTunOpen(&m_nNextDevice, &m_nNextStack) != 0) return -EMFILE;
    fcntl(m_nNextDevice, F_SETFL, fcntl(m_nNextDevice, F_GETFL) | O_NONBLOCK);
    if (int n = nSendBuffer.load()) setsockopt(m_nNextDevice, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
    *pFd = m_nNextDevice;
    m_vtStacks.push_back(m_nNextStack);
    m_nNextDevice = m_nNextStack = -1;
    const int n = ++nOpens;
    m_strName = strName.find('%') == std::string::npos ? strName : "velmio" + std::to_string(n);
    m_nIndex = 40 + n;
    m_pTable->AddLink(m_nIndex);
    *pName = m_strName;
    return 0;
}

void CFakeTapSystem::Close(int fd) {
    ++nCloses;
    close(fd);
}

int CFakeTapSystem::LinkIndex(const std::string& strName) {
    std::lock_guard<std::mutex> lock(m_lock);
    return strName == m_strName ? m_nIndex : 0;
}

int CFakeTapSystem::LinkMtu(const std::string& strName) {
    const int nIndex = LinkIndex(strName);
    return nIndex ? m_pTable->GetLink(nIndex).mtu : -ENODEV;
}

int CFakeTapSystem::StackFd() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_vtStacks.empty()) return m_nNextStack;
    return m_vtStacks.back();
}

int CFakeTapSystem::Index() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nIndex;
}

void CFakeTapSystem::BreakDevice() {
    shutdown(StackFd(), SHUT_RDWR);
}
