// A plain UDP socket with a receive time-out.
//
// One descriptor (-1 = none), owned and closed with the object. Sends never
// raise SIGPIPE; receives wait with poll, so any descriptor number works. A
// datagram sent to a closed local port does not make later receives fail.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "kxLib/kxThread.h"

class CUdpSocket : public CKxSocket {
public:
    CUdpSocket() = default;

    // Closes the held socket, opens a new one bound to addr with 64 KiB send
    // and receive buffers. False (and no socket) when it cannot be made or bound.
    bool Create(const sockaddr_in& addr);
    // Create bound to 0.0.0.0 and port (0 = any).
    bool CreateAny(uint16_t port);
    bool IsValid() const { return m_hSocket >= 0; }

    // Sends one datagram; -1 when no socket is held or the send fails, else
    // the bytes sent. bDontWait drops the datagram instead of waiting for room.
    int SendTo(const sockaddr_in& to, const void* data, int len, bool bDontWait = false);
    // Waits up to ms for one datagram: its size, 0 on time-out or when no
    // socket is held, -1 on a socket error. The sender goes to *from.
    int RecvFrom(void* buf, int size, sockaddr_in* from, int ms);
    // The address the socket is bound to (port 0 when none is held).
    sockaddr_in LocalAddress() const;
};
