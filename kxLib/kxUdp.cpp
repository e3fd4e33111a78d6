// A plain UDP socket with a receive time-out.
#include "kxLib/kxUdp.h"

#include <cerrno>

#include "kxLib/kxAddr.h"
#include "plat/socket.h"

bool CUdpSocket::Create(const sockaddr_in& addr) {
    Close();
    int fd = -1;
    if (plat::OpenSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &fd) != 0) return false;
    // Unconnected UDP sockets on Linux get no ICMP port-unreachable errors, so
    // nothing has to be switched off for later receives to keep working.
    if (plat::Bind(fd, addr) != 0) {
        plat::CloseSocket(fd);
        return false;
    }
    plat::SetIntOption(fd, SOL_SOCKET, SO_RCVBUF, 65536);
    plat::SetIntOption(fd, SOL_SOCKET, SO_SNDBUF, 65536);
    Attach(fd);
    return true;
}

bool CUdpSocket::CreateAny(uint16_t port) {
    return Create(MakeSockAddr("0.0.0.0", port));
}

int CUdpSocket::SendTo(const sockaddr_in& to, const void* data, int len, bool bDontWait) {
    if (m_hSocket < 0 || len < 0) return -1;
    long r = plat::SendTo(m_hSocket, data, static_cast<size_t>(len), to, bDontWait);
    return r < 0 ? -1 : static_cast<int>(r);
}

int CUdpSocket::RecvFrom(void* buf, int size, sockaddr_in* from, int ms) {
    if (m_hSocket < 0 || size < 0) return 0;
    int w = plat::WaitReadable(m_hSocket, ms);
    if (w == 0) return 0;
    if (w < 0) return -1;
    long r = plat::RecvFrom(m_hSocket, buf, static_cast<size_t>(size), from, true);
    if (r == -EAGAIN) return 0;
    return r < 0 ? -1 : static_cast<int>(r);
}

sockaddr_in CUdpSocket::LocalAddress() const {
    sockaddr_in a{};
    if (m_hSocket >= 0) plat::LocalAddress(m_hSocket, &a);
    return a;
}
