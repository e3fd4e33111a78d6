// The test web server: an accept thread and one thread per connection, each
// waiting on its socket and the server's wake descriptor together.
#include "tests/peer/webPeer.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "plat/socket.h"

namespace peer {

// Builds ready-made HTTP replies and serves them from a loopback listener, over plain TCP or mbed
// TLS. Start opens the wake descriptor and the listener before it launches the accept loop, which
// gives each accepted connection a thread running Serve. Serve copies the current behaviour under
// the mutex, reads one request, records it, then sends the reply as that copy directs. Nothing
// here reads from the wake descriptor, so a single wake in Stop reaches the accept loop and the
// connections waiting in poll alike.
std::string ReplyWithLength(const std::string& body, const std::string& extraHeaders) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
           "\r\n" + body;
}

// Walks the body with a running offset. For the 19 bytes of "the quick brown fox" and pieces 3, 1,
// 7 it writes those three chunks and then one of 8 for the rest.
std::string ReplyChunked(const std::string& body, const std::vector<size_t>& pieces, const std::string& ext) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    size_t at = 0;
    auto chunk = [&](size_t n) {
        char size[32];
        // Chunk sizes are hexadecimal on the wire: 4096 bytes are announced as "1000".
        snprintf(size, sizeof size, "%zx", n);
        out += size + ext + "\r\n" + body.substr(at, n) + "\r\n";
        at += n;
    };
    for (size_t n : pieces) {
        // A piece that runs past the end is cut to what is left. Once nothing is left it becomes 0
        // and is skipped, because a zero-size chunk would end the body early.
        if (at + n > body.size()) n = body.size() - at;
        if (n) chunk(n);
    }
    if (at < body.size()) chunk(body.size() - at);
    return out + "0" + ext + "\r\n\r\n";
}

std::string ReplyToClose(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
}

// One accepted connection, plain or TLS. Reads and writes give up when the
// server stops.
struct WebServer::Conn {
    // Owned: the destructor closes it, so each return from Serve ends the connection.
    int fd;
    // Borrowed from the server, which closes it in Stop after joining the connection threads.
    int wake;
    bool bTls = false;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;

    // All contexts are initialised even for a plain connection, so the destructor can free them
    // whether or not Handshake ran or how far it got.
    Conn(int f, int w) : fd(f), wake(w) {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_ssl_config_init(&conf);
        mbedtls_ssl_init(&ssl);
        mbedtls_x509_crt_init(&cert);
        mbedtls_pk_init(&key);
    }
    ~Conn() {
        // The session goes before the configuration it points to, and that before the key,
        // certificate and generator it refers to in turn.
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_pk_free(&key);
        mbedtls_x509_crt_free(&cert);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
        plat::CloseSocket(fd);
    }

    // 1 when fd is ready for `events`, 0 when the server stops, -1 on error.
    int WaitFor(short events) const {
        for (;;) {
            pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
            int r = poll(p, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return -1;
            // Stop is looked at before the socket, so a client that keeps sending cannot hold the
            // thread here.
            if (p[1].revents) return 0;
            // poll also reports hang-ups and errors that were not asked for. They count as ready,
            // and the following receive or send finds out what happened.
            if (p[0].revents) return 1;
        }
    }

    long RawRead(unsigned char* buf, size_t n) {
        for (;;) {
            int w = WaitFor(POLLIN);
            if (w <= 0) return -1;
            long r = plat::Recv(fd, buf, n, true);
            // EAGAIN after a successful poll means the readiness was gone again, so it waits anew.
            // Other results, 0 at the peer's end included, go to the caller.
            if (r != -EAGAIN) return r;
        }
    }

    long RawWrite(const unsigned char* buf, size_t n) {
        for (;;) {
            // Sends first and polls only when the socket buffer is full, the reverse of RawRead.
            long r = plat::Send(fd, buf, n, true);
            if (r != -EAGAIN) return r;
            if (WaitFor(POLLOUT) <= 0) return -1;
        }
    }

    static int BioSend(void* ctx, const unsigned char* buf, size_t n) {
        long r = static_cast<Conn*>(ctx)->RawWrite(buf, n);
        return r < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : static_cast<int>(r);
    }
    static int BioRecv(void* ctx, unsigned char* buf, size_t n) {
        long r = static_cast<Conn*>(ctx)->RawRead(buf, n);
        // A 0 from RawRead is passed on unchanged, since mbed TLS takes it as the end of the
        // stream. Failure and stop become one fatal error code that ends the handshake or read
        // loop.
        return r < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : static_cast<int>(r);
    }

    bool Handshake(const TestCert& leaf) {
        bTls = true;
        const char* pers = "velmio web peer";
        if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                  reinterpret_cast<const unsigned char*>(pers), strlen(pers)) != 0)
            return false;
        if (mbedtls_x509_crt_parse(&cert, reinterpret_cast<const unsigned char*>(leaf.certPem.c_str()),
                                   leaf.certPem.size() + 1) != 0)
            return false;
        if (mbedtls_pk_parse_key(&key, reinterpret_cast<const unsigned char*>(leaf.keyPem.c_str()),
                                 leaf.keyPem.size() + 1, nullptr, 0) != 0)
            return false;
        if (mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT) != 0)
            return false;
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
        if (mbedtls_ssl_conf_own_cert(&conf, &cert, &key) != 0) return false;
        if (mbedtls_ssl_setup(&ssl, &conf) != 0) return false;
        mbedtls_ssl_set_bio(&ssl, this, BioSend, BioRecv, nullptr);
        int r;
        // The callbacks do their own waiting, so a WANT result needs no poll here, just another
        // call.
        do {
            r = mbedtls_ssl_handshake(&ssl);
        } while (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE);
        return r == 0;
    }

    // Bytes (> 0), 0 at the peer's end, -1 on failure or stop.
    long Read(unsigned char* buf, size_t n) {
        if (!bTls) return RawRead(buf, n);
        int r;
        do {
            r = mbedtls_ssl_read(&ssl, buf, n);
        } while (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE);
        // A close-notify and a bare TCP end are reported alike, matching what RawRead gives on a
        // plain connection.
        if (r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF) return 0;
        return r < 0 ? -1 : r;
    }

    bool Write(const char* data, size_t n) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
        while (n > 0) {
            long r;
            if (bTls) {
                int t = mbedtls_ssl_write(&ssl, p, n);
                // mbed TLS requires a retried write to have the same arguments, so p and n stay as
                // they are.
                if (t == MBEDTLS_ERR_SSL_WANT_READ || t == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
                r = t;
            } else {
                r = RawWrite(p, n);
            }
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    // Reads and drops everything until the peer closes or the server stops.
    void Drain() {
        unsigned char buf[4096];
        // Reads the raw socket even under TLS: records are dropped undecrypted, and what ends the
        // loop is the TCP close, not a close-notify.
        while (RawRead(buf, sizeof buf) > 0) {
        }
    }
};

WebServer::WebServer(const TestCert* leaf) : m_pLeaf(leaf) {}

WebServer::~WebServer() {
    Stop();
}

bool WebServer::Start() {
    // On a failure here or below, whatever was opened stays in the members for Stop to close.
    if (plat::OpenWake(&m_hWake) != 0) return false;
    if (plat::OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &m_hListen) != 0) return false;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 at Bind, so the system picks a free one, and LocalAddress then reads it
    // back into the same structure.
    if (plat::Bind(m_hListen, at) != 0 || plat::Listen(m_hListen, 64) != 0 ||
        plat::LocalAddress(m_hListen, &at) != 0)
        return false;
    m_nPort = ntohs(at.sin_port);
    // Started last, because the thread uses the descriptors set above.
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

void WebServer::Stop() {
    // The first caller does the work and later calls return at once, so the destructor may follow
    // an explicit Stop.
    if (m_bStop.exchange(true)) return;
    if (m_hWake >= 0) plat::Wake(m_hWake);
    m_changed.notify_all();
    // The accept thread is the one that adds to m_connThreads, so after this join the list can no
    // longer grow.
    if (m_acceptThread.joinable()) m_acceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taken out under the lock but joined without it: a connection thread may still need the
        // mutex to finish, and joining while holding it would deadlock.
        threads.swap(m_connThreads);
    }
    for (std::thread& t : threads) t.join();
    // Closed after the joins, since the threads poll these descriptors until they end.
    if (m_hListen >= 0) close(m_hListen);
    if (m_hWake >= 0) close(m_hWake);
    m_hListen = m_hWake = -1;
}

void WebServer::SetBehaviour(const WebBehaviour& b) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_behaviour = b;
}

std::vector<std::string> WebServer::GetRequests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

bool WebServer::WaitForRequests(size_t n, int ms) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_requests.size() >= n; });
}

bool WebServer::Pause(int ms) {
    if (ms <= 0) return !m_bStop.load();
    std::unique_lock<std::mutex> lock(m_mutex);
    // wait_for returns the predicate's value, true when stopping, hence the negation. A
    // notification for a recorded request just makes it check again and go on waiting.
    return !m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_bStop.load(); });
}

void WebServer::AcceptLoop() {
    for (;;) {
        int fds[2] = {m_hListen, m_hWake};
        int which = plat::WaitAnyReadable(fds, 2, -1);
        // Index 0 is the listener. Anything else, a wake or a failed wait, ends the loop.
        if (which != 0 || m_bStop.load()) return;
        int c = -1;
        if (plat::Accept(m_hListen, &c, nullptr) != 0) continue;
        ++m_nAccepts;
        plat::SetIntOption(c, IPPROTO_TCP, TCP_NODELAY, 1);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Finished threads stay in the list until Stop joins them.
        m_connThreads.emplace_back([this, c] { Serve(c); });
    }
}

namespace {

// The Content-Length of a request head, 0 when none.
size_t RequestLength(const std::string& head) {
    size_t pos = 0;
    // Each search lands on a line start after a CRLF, which skips the request line. The first
    // matching header wins, and strtoul passes over the blank after the colon.
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (strncasecmp(head.c_str() + pos, "content-length:", 15) == 0)
            return strtoul(head.c_str() + pos + 15, nullptr, 10);
    }
    return 0;
}

}  // namespace

void WebServer::Serve(int fd) {
    Conn conn(fd, m_hWake);
    WebBehaviour b;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        b = m_behaviour;
    }
    // Checked before the handshake, so a TLS client gets no answer to its hello either.
    if (b.bSilent) {
        conn.Drain();
        return;
    }
    if (m_pLeaf && !conn.Handshake(*m_pLeaf)) return;

    // The request: its head, then the body its length announces.
    std::string req;
    // npos means the end of the head has not been seen yet.
    size_t want = std::string::npos;
    unsigned char buf[16384];
    while (want == std::string::npos || req.size() < want) {
        long r = conn.Read(buf, sizeof buf);
        // A connection that ends before the request is complete leaves no record and gets no
        // reply.
        if (r <= 0) return;
        req.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(r));
        size_t end = want == std::string::npos ? req.find("\r\n\r\n") : std::string::npos;
        // With the blank line found at offset 200 and a Content-Length of 22, want is 200 + 4 + 22
        // = 226. The head is passed with its last CRLF, and is not searched for again as the body
        // grows.
        if (end != std::string::npos) want = end + 4 + RequestLength(req.substr(0, end + 2));
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(req);
    }
    m_changed.notify_all();
    // Runs after recording and outside the lock, so the callback may itself call GetRequests.
    if (m_fnOnRequest) m_fnOnRequest(req);

    const auto byMethod = b.replyByMethod.find(req.substr(0, req.find(' ')));
    // Refers into this connection's copy, so the padding below does not alter the server's stored
    // behaviour.
    std::string& reply = byMethod != b.replyByMethod.end() ? byMethod->second : b.reply;
    if (b.nPadHeaderKiB > 0) {
        size_t first = reply.find("\r\n");
        std::string pad;
        // A pad line is 7 + 2 + 1012 + 2 = 1023 bytes, so 65 of them add 66495, more than 64 KiB.
        for (int i = 0; i < b.nPadHeaderKiB; ++i)
            pad += "X-Pad-" + std::to_string(i % 10) + ": " + std::string(1024 - 12, 'p') + "\r\n";
        reply.insert(first == std::string::npos ? 0 : first + 2, pad);
    }
    size_t limit = reply.size();
    if (b.nStopAfterBodyBytes >= 0) {
        size_t body = reply.find("\r\n\r\n");
        // Without an empty line in the reply, the allowed bytes are counted from its start.
        body = body == std::string::npos ? 0 : body + 4;
        limit = std::min(limit, body + static_cast<size_t>(b.nStopAfterBodyBytes));
    }
    if (!Pause(b.nHeaderDelayMs)) return;
    // Without dripping the piece is the whole limit, so the loop runs once.
    size_t piece = b.nDripBytes > 0 ? static_cast<size_t>(b.nDripBytes) : limit;
    for (size_t at = 0; at < limit; at += piece) {
        // No pause comes before the first piece; a stop during a later one abandons the reply.
        if (at > 0 && !Pause(b.nDripMs)) return;
        if (!conn.Write(reply.data() + at, std::min(piece, limit - at))) return;
    }
    // Draining returns without a close-notify, even when the whole reply went out.
    if (b.bKeepOpen) {
        conn.Drain();
        return;
    }
    // A reply cut short ends with a bare TCP close, without a close-notify.
    if (conn.bTls && limit == reply.size()) mbedtls_ssl_close_notify(&conn.ssl);
}

}  // namespace peer
