// A tiny blocking client of the relay protocol for the relay server's tests:
// a TCP connection to 127.0.0.1 with the client's side of the hello, command
// frames and VPN frames, built on proto/. Every read takes its time limit as
// an argument.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "proto/proSession.h"

namespace peer {

class TestRelayClient {
public:
    TestRelayClient();
    ~TestRelayClient();
    TestRelayClient(const TestRelayClient&) = delete;
    TestRelayClient& operator=(const TestRelayClient&) = delete;

    bool Connect(uint16_t nPort);
    void Close();

    // The bytes of a command frame, enciphered, the client's hello in front
    // of the first one; nothing is sent.
    std::vector<uint8_t> PackCmd(uint8_t nCmd, const std::vector<uint8_t>& vtPayload);
    bool SendCmd(uint8_t nCmd, const std::vector<uint8_t>& vtPayload);
    bool SendVpn(uint8_t nType, const std::vector<uint8_t>& vtPayload);
    // Enciphers the bytes in the send stream and sends them as they are
    // (after the hello has gone).
    bool SendEnciphered(std::vector<uint8_t> vtBytes);
    bool SendRaw(const void* p, size_t n);

    // The next command frame (the server's hello is read first). False on
    // time-out, close or a bad frame.
    bool ReadCmd(uint8_t* pnCmd, std::vector<uint8_t>* pvtPayload, int nMs);
    // The next VPN frame, after the command answer.
    bool ReadVpn(uint8_t* pnType, std::vector<uint8_t>* pvtPayload, int nMs);
    // True when the server ends the connection within nMs; frames still
    // arriving are dropped.
    bool WaitClosed(int nMs);
    // True when no byte arrives within nMs.
    bool QuietFor(int nMs);

    // The server's hello, once read.
    const PRO_SESSION* ServerHello() const { return m_pRecv; }

private:
    bool EnsureHello();
    // One receive, waiting until the deadline: 1 bytes, 0 time-out, -1 closed.
    int Fill(int64_t llDeadline);

    int m_fd = -1;
    PRO_SESSION* m_pSend = nullptr;
    PRO_SESSION* m_pRecv = nullptr;
    BUF* m_pPayload = nullptr;
    std::vector<uint8_t> m_vtHello;
    bool m_bHelloSent = false;
};

// A command payload: the first byte, then each text as a string field.
std::vector<uint8_t> CmdPayload(uint8_t nKind, std::initializer_list<std::string> texts);
// A delay-test payload: five little-endian u32.
std::vector<uint8_t> ControlPayload(uint32_t nCode, uint32_t a, uint32_t b = 0, uint32_t c = 0,
                                    uint32_t d = 0);
// A tunnel frame's payload: the packet, then its u32 sequence number.
std::vector<uint8_t> DataPayload(const std::vector<uint8_t>& vtPacket, uint32_t nSeq);
uint32_t ReadU32(const std::vector<uint8_t>& v, size_t nOffset);

}  // namespace peer
