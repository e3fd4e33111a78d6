// The relay server tests' blocking client.
#include "tests/peer/relayClient_util.h"

#include <arpa/inet.h>

#include <algorithm>

#include "plat/clock.h"
#include "plat/fd.h"
#include "plat/socket.h"
#include "proto/proBuf.h"

namespace peer {

// Plays the client's side of the protocol over one TCP connection, with one session per direction.
// m_pSend is made on first use and holds the hello until PackCmd takes it out in front of the
// first command; m_pRecv comes into being in Fill once the server's hello is complete. ReadCmd and
// ReadVpn first look for a frame in m_pRecv and call Fill for more bytes until their deadline.
// Call Connect first, then send a command before any VPN frame.
TestRelayClient::TestRelayClient() : m_pPayload(BUF_New(2048)) {}

TestRelayClient::~TestRelayClient() {
    Close();
    PRO_Free(m_pSend);
    PRO_Free(m_pRecv);
    BUF_Free(m_pPayload);
}

bool TestRelayClient::Connect(uint16_t nPort) {
    if (plat::OpenSocket(AF_INET, SOCK_STREAM, 0, &m_fd) != 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(nPort);
    return plat::Connect(m_fd, a) == 0;
}

// Leaves both sessions and m_bHelloSent as they are, so a new connection needs a new object. A
// second call does nothing.
void TestRelayClient::Close() {
    if (m_fd != -1) plat::CloseFd(m_fd);
    m_fd = -1;
}

bool TestRelayClient::EnsureHello() {
    if (m_pSend) return true;
    m_pSend = PRO_New(nullptr, 1, 42, "127.0.0.1", "test-machine", "test", "en", "9.9");
    return m_pSend && PRO_ToBuffer(m_pSend) == 0;
}

std::vector<uint8_t> TestRelayClient::PackCmd(uint8_t nCmd, const std::vector<uint8_t>& vtPayload) {
    if (!EnsureHello() ||
        PRO_PackCmd(m_pSend, nCmd, vtPayload.data(), static_cast<int>(vtPayload.size())) != 0)
        return {};
    // On the first call pBuf holds the hello and the command behind it; the copy takes both, and
    // the reset leaves later calls with their own frame only.
    std::vector<uint8_t> v(BUF_Data(m_pSend->pBuf), BUF_Data(m_pSend->pBuf) + BUF_Len(m_pSend->pBuf));
    BUF_Reset(m_pSend->pBuf);
    // Set at packing, not at sending, so bytes from PackCmd must go out through SendRaw before
    // SendVpn or SendEnciphered is used.
    m_bHelloSent = true;
    return v;
}

bool TestRelayClient::SendCmd(uint8_t nCmd, const std::vector<uint8_t>& vtPayload) {
    std::vector<uint8_t> v = PackCmd(nCmd, vtPayload);
    return !v.empty() && SendRaw(v.data(), v.size());
}

bool TestRelayClient::SendVpn(uint8_t nType, const std::vector<uint8_t>& vtPayload) {
    if (!m_bHelloSent ||
        PRO_PackVpn(m_pSend, nType, vtPayload.data(), static_cast<int>(vtPayload.size())) != 0)
        return false;
    bool bOk = SendRaw(BUF_Data(m_pSend->pBuf), static_cast<size_t>(BUF_Len(m_pSend->pBuf)));
    BUF_Reset(m_pSend->pBuf);
    return bOk;
}

bool TestRelayClient::SendEnciphered(std::vector<uint8_t> vtBytes) {
    if (!m_bHelloSent) return false;
    PRO_Encrypt(&m_pSend->cipher, vtBytes.data(), static_cast<int>(vtBytes.size()));
    return SendRaw(vtBytes.data(), vtBytes.size());
}

bool TestRelayClient::SendRaw(const void* p, size_t n) {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    while (n > 0) {
        // Send may take only part of the bytes, so the loop goes on behind what was taken.
        long r = plat::Send(m_fd, q, n, false);
        if (r <= 0) return false;
        q += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

int TestRelayClient::Fill(int64_t llDeadline) {
    if (m_fd == -1) return -1;
    int64_t llLeft = llDeadline - plat::MonotonicMs();
    // A deadline already passed becomes a time-out of 0: bytes that have arrived are still read.
    int r = plat::WaitReadable(m_fd, static_cast<int>(std::max<int64_t>(llLeft, 0)));
    if (r == 0) return 0;
    if (r < 0) return -1;
    uint8_t buf[65536];
    long n = plat::Recv(m_fd, buf, sizeof buf, false);
    if (n <= 0) return -1;
    if (!m_pRecv) {
        // The hello may come in pieces, so each attempt parses all bytes gathered so far;
        // PRO_HELLO_MORE asks for the next piece, and another failure ends the reading.
        m_vtHello.insert(m_vtHello.end(), buf, buf + n);
        int nResult = 0;
        m_pRecv = PRO_FromBuffer(nullptr, m_vtHello.data(), static_cast<int>(m_vtHello.size()), &nResult);
        if (!m_pRecv && nResult != PRO_HELLO_MORE) return -1;
        return 1;
    }
    return PRO_RecvData(m_pRecv, buf, static_cast<int>(n)) == 0 ? 1 : -1;
}

bool TestRelayClient::ReadCmd(uint8_t* pnCmd, std::vector<uint8_t>* pvtPayload, int nMs) {
    int64_t llDeadline = plat::MonotonicMs() + nMs;
    for (;;) {
        if (m_pRecv) {
            int r = PRO_UnPackCmd(m_pRecv, pnCmd, m_pPayload);
            if (r < 0) return false;
            if (r == 0) {
                pvtPayload->assign(BUF_Data(m_pPayload), BUF_Data(m_pPayload) + BUF_Len(m_pPayload));
                return true;
            }
        }
        // Reached with no server hello yet or with an incomplete frame (r above 0).
        if (Fill(llDeadline) <= 0) return false;
    }
}

bool TestRelayClient::ReadVpn(uint8_t* pnType, std::vector<uint8_t>* pvtPayload, int nMs) {
    int64_t llDeadline = plat::MonotonicMs() + nMs;
    for (;;) {
        if (m_pRecv && m_pRecv->pBuf && BUF_Len(m_pRecv->pBuf) > 0) {
            BUF* pBuf = m_pRecv->pBuf;
            int nLen = 0, nType = 0;
            int r = PRO_PeekVpn(BUF_Data(pBuf), BUF_Len(pBuf), &nLen, &nType);
            if (r < 0) return false;
            if (r == 0) {
                *pnType = static_cast<uint8_t>(nType);
                // nLen counts the header too, so the payload is nLen - PRO_VPN_HEADER_LEN bytes.
                pvtPayload->assign(BUF_Data(pBuf) + PRO_VPN_HEADER_LEN, BUF_Data(pBuf) + nLen);
                BUF_Consume(pBuf, nLen);
                BUF_Compact(pBuf, 2048);
                return true;
            }
        }
        if (Fill(llDeadline) <= 0) return false;
    }
}

bool TestRelayClient::WaitClosed(int nMs) {
    int64_t llDeadline = plat::MonotonicMs() + nMs;
    for (;;) {
        int r = Fill(llDeadline);
        // Fill also gives -1 for bytes it cannot decode, which counts as an end here.
        if (r < 0) return true;
        if (r == 0) return false;
    }
}

bool TestRelayClient::QuietFor(int nMs) {
    // Looks at the socket only; frames already in m_pRecv do not count.
    return plat::WaitReadable(m_fd, nMs) == 0;
}

std::vector<uint8_t> CmdPayload(uint8_t nKind, std::initializer_list<std::string> texts) {
    BUF* pBuf = BUF_New(0);
    BUF_Append(pBuf, &nKind, 1);
    for (const std::string& s : texts) BUF_AppendStr(pBuf, s.c_str());
    std::vector<uint8_t> v(BUF_Data(pBuf), BUF_Data(pBuf) + BUF_Len(pBuf));
    BUF_Free(pBuf);
    return v;
}

static void Put(std::vector<uint8_t>* v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}

std::vector<uint8_t> ControlPayload(uint32_t nCode, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    std::vector<uint8_t> v;
    for (uint32_t x : {nCode, a, b, c, d}) Put(&v, x);
    return v;
}

std::vector<uint8_t> DataPayload(const std::vector<uint8_t>& vtPacket, uint32_t nSeq) {
    std::vector<uint8_t> v = vtPacket;
    Put(&v, nSeq);
    return v;
}

uint32_t ReadU32(const std::vector<uint8_t>& v, size_t nOffset) {
    // In a payload of five values (20 bytes), offset 16 reads the last one and offset 17 gives 0,
    // the same as a stored 0.
    if (nOffset + 4 > v.size()) return 0;
    return v[nOffset] | (v[nOffset + 1] << 8) | (v[nOffset + 2] << 16) |
           (static_cast<uint32_t>(v[nOffset + 3]) << 24);
}

}  // namespace peer
