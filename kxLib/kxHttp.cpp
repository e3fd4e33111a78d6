// The HTTP and HTTPS client: URL splitting, the host lookup with its cache,
// the response reader and the two transports.
#include "kxLib/kxHttp.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "kxLib/kxConstants.h"
#include "plat/clock.h"
#include "plat/socket.h"
#include "plat/thread.h"

namespace {

// Reads and the request's body pieces.
constexpr size_t kReadBytes = 16384;
constexpr size_t kBodyPieceBytes = 65536;

// ---- URLs

bool EqualsNoCase(const char16_t* s, const char* lower, int n) {
    for (int i = 0; i < n; ++i) {
        char16_t c = s[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != static_cast<char16_t>(lower[i])) return false;
    }
    return true;
}

// ---- host lookup

std::atomic<KxHostResolver> g_resolver{nullptr};

struct HostCache {
    std::mutex mutex;
    std::map<std::string, uint32_t> map;
};

HostCache& GetHostCache() {
    static HostCache* cache = new HostCache;  // never freed: late lookups may outlive main
    return *cache;
}

// Shared by one lookup thread and its caller; whichever lets go last frees it.
struct LookupState {
    std::mutex mutex;
    std::condition_variable done;
    bool bDone = false;
    uint32_t uAddr = 0;
    std::string host;
    KxHostResolver resolver = nullptr;
};

void LookupThread(void* arg) {
    std::shared_ptr<LookupState>* held = static_cast<std::shared_ptr<LookupState>*>(arg);
    std::shared_ptr<LookupState> state = std::move(*held);
    delete held;
    uint32_t addr = 0;
    if (state->resolver(state->host.c_str(), &addr) != 0) addr = 0;
    std::lock_guard<std::mutex> lock(state->mutex);
    state->uAddr = addr;
    state->bDone = true;
    state->done.notify_all();
}

// ---- the request

CKxStringA BuildHead(const CKxStringW& path, const CKxStringA& extra, const CKxStringW& host,
                     size_t bodyBytes) {
    CKxStringA head;
    head.Format(
        "POST %S HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded;\r\n%sAccept: "
        "*/*\r\nUser-Agent: kxhttp\r\nHost: %S\r\nContent-Length: %zu\r\nConnection: "
        "keep-alive\r\nCache-Control: no-cache\r\n\r\n",
        path.c_str(), extra.c_str(), host.c_str(), bodyBytes);
    return head;
}

bool IsHex(unsigned char c, unsigned* value) {
    if (c >= '0' && c <= '9') {
        *value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        *value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        *value = c - 'A' + 10;
    } else {
        return false;
    }
    return true;
}

bool NameIs(const std::string& line, size_t colon, const char* lower) {
    size_t n = strlen(lower);
    if (colon != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

std::string LowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

bool SplitUrl(const CKxStringW& url, CKxStringW& host, uint32_t& port, CKxStringW& path, bool* pbPortGiven) {
    const char16_t* s = url.c_str();
    int n = url.GetLength();
    for (int i = 0; i < n; ++i)
        if (s[i] <= u' ' || s[i] == 0x7F) return false;
    int start;
    uint32_t defaultPort;
    if (n >= 7 && EqualsNoCase(s, "http://", 7)) {
        start = 7;
        defaultPort = 80;
    } else if (n >= 8 && EqualsNoCase(s, "https://", 8)) {
        start = 8;
        defaultPort = 443;
    } else {
        return false;
    }
    int slash = url.FindChar(u'/', start);
    int hostEnd = slash < 0 ? n : slash;
    CKxStringW h = url.Mid(start, hostEnd - start);
    uint32_t p = defaultPort;
    bool bGiven = false;
    int colon = h.FindChar(u':');
    if (colon >= 0) {
        int digits = h.GetLength() - colon - 1;
        if (digits < 1 || digits > 5) return false;
        p = 0;
        for (int i = colon + 1; i < h.GetLength(); ++i) {
            if (h[i] < u'0' || h[i] > u'9') return false;
            p = p * 10 + static_cast<uint32_t>(h[i] - u'0');
        }
        if (p < 1 || p > 65535) return false;
        h = h.Left(colon);
        bGiven = true;
    }
    if (h.IsEmpty()) return false;
    host = h;
    port = p;
    path = slash < 0 ? CKxStringW(u"/") : url.Mid(slash);
    if (pbPortGiven) *pbPortGiven = bGiven;
    return true;
}

void SetHostResolverForTest(KxHostResolver fn) {
    g_resolver.store(fn);
}

uint32_t LookupHost(const CKxStringW& host, int ms, bool bSkipCache) {
    std::string name = KxWideToUtf8(host.c_str(), host.GetLength()).c_str();
    if (name.empty()) return 0;
    uint32_t addr = 0;
    if (plat::ParseIPv4(name.c_str(), &addr) == 0) return addr;
    HostCache& cache = GetHostCache();
    if (!bSkipCache) {
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto it = cache.map.find(name);
        if (it != cache.map.end()) return it->second;
    }

    auto state = std::make_shared<LookupState>();
    state->host = name;
    KxHostResolver resolver = g_resolver.load();
    state->resolver = resolver ? resolver : plat::ResolveIPv4;
    auto* held = new std::shared_ptr<LookupState>(state);
    plat::ThreadRef thread;
    uint32_t tid = 0;
    if (plat::StartThread(LookupThread, held, &thread, &tid) != 0) {
        delete held;
        return 0;
    }
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        if (ms < 0) {
            state->done.wait(lock, [&] { return state->bDone; });
        } else if (!state->done.wait_for(lock, std::chrono::milliseconds(ms), [&] { return state->bDone; })) {
            return 0;  // the lookup goes on and writes only into its own state
        }
        addr = state->uAddr;
    }
    if (addr != 0) {
        std::lock_guard<std::mutex> lock(cache.mutex);
        cache.map[name] = addr;
    }
    return addr;
}

namespace {

std::mutex g_caFileMutex;
std::string g_caFile = kx::kHttpsCaFileDefault;

}  // namespace

void SetHttpsCaFile(const char* path) {
    std::lock_guard<std::mutex> lock(g_caFileMutex);
    g_caFile = path ? path : kx::kHttpsCaFileDefault;
}

std::string GetHttpsCaFile() {
    std::lock_guard<std::mutex> lock(g_caFileMutex);
    return g_caFile;
}

// ---- CKxHttpResponse

void CKxHttpResponse::Reset() {
    m_eResult = kMore;
    m_pszError = "";
    m_strHeader.clear();
    m_bHeaderDone = false;
    m_bChunked = false;
    m_llContentLength = -1;
    m_body.clear();
    m_body.shrink_to_fit();
    m_eChunkState = kChunkSizeStart;
    m_nChunkDigits = 0;
    m_nChunkLine = 0;
    m_ullChunkSize = 0;
    m_ullChunkLeft = 0;
}

CKxHttpResponse::Result CKxHttpResponse::Fail(const char* pszError) {
    m_pszError = pszError;
    m_eResult = kFailed;
    return m_eResult;
}

CKxHttpResponse::Result CKxHttpResponse::Feed(const void* data, size_t n) {
    if (m_eResult != kMore || n == 0) return m_eResult;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (m_bHeaderDone) return FeedBody(p, n);

    // Look for the empty line only in the new bytes and the three before them.
    size_t old = m_strHeader.size();
    size_t take = n;
    if (old + take > static_cast<size_t>(MAX_HEADER_BYTES)) take = MAX_HEADER_BYTES - old;
    m_strHeader.append(reinterpret_cast<const char*>(p), take);
    size_t from = old >= 3 ? old - 3 : 0;
    size_t end = m_strHeader.find("\r\n\r\n", from);
    if (end == std::string::npos) {
        if (m_strHeader.size() >= static_cast<size_t>(MAX_HEADER_BYTES))
            return Fail("Response header too large");
        return kMore;
    }
    size_t headerBytes = end + 4;
    size_t used = headerBytes - old;  // bytes of this piece that belong to the header
    m_strHeader.resize(headerBytes);
    m_bHeaderDone = true;
    Result r = ParseHeader();
    if (r != kMore) return r;
    return used < n ? FeedBody(p + used, n - used) : m_eResult;
}

CKxHttpResponse::Result CKxHttpResponse::ParseHeader() {
    int64_t length = -1;
    bool bChunked = false;
    size_t pos = m_strHeader.find("\r\n");  // the status line is not examined
    while (pos != std::string::npos) {
        size_t start = pos + 2;
        pos = m_strHeader.find("\r\n", start);
        if (pos == std::string::npos || pos == start) break;
        std::string line = m_strHeader.substr(start, pos - start);
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t v = colon + 1;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
        size_t e = line.size();
        while (e > v && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
        std::string value = line.substr(v, e - v);
        if (NameIs(line, colon, "content-length")) {
            if (value.empty() || value.size() > 10) return Fail("Bad response header");
            int64_t x = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return Fail("Bad response header");
                x = x * 10 + (c - '0');
            }
            if (length >= 0 && x != length) return Fail("Bad response header");
            length = x;
        } else if (NameIs(line, colon, "transfer-encoding")) {
            // Chunked when it is the last coding named.
            std::string codings = LowerAscii(value);
            size_t comma = codings.rfind(',');
            std::string last = comma == std::string::npos ? codings : codings.substr(comma + 1);
            size_t b = last.find_first_not_of(" \t");
            last = b == std::string::npos ? std::string() : last.substr(b);
            bChunked = last == "chunked";
        }
    }
    if (bChunked) {
        m_bChunked = true;
        return kMore;
    }
    if (length > MAX_BODY_BYTES) return Fail("Response too large");
    m_llContentLength = length;
    if (length == 0) {
        m_eResult = kDone;
        return m_eResult;
    }
    if (length > 0)
        m_body.reserve(static_cast<size_t>(length < MAX_RESERVE_BYTES ? length : MAX_RESERVE_BYTES));
    return kMore;
}

CKxHttpResponse::Result CKxHttpResponse::AppendBody(const unsigned char* p, size_t n) {
    if (m_body.size() + n > static_cast<size_t>(MAX_BODY_BYTES)) return Fail("Response too large");
    if (m_body.size() + n > m_body.capacity()) {
        // Doubling keeps the copying linear; the room is never more than the
        // data already here, nor more than the announced length.
        size_t need = m_body.size() + n;
        size_t want = m_body.capacity() * 2;
        if (want < 4096) want = 4096;
        if (m_llContentLength >= 0 && want > static_cast<size_t>(m_llContentLength))
            want = static_cast<size_t>(m_llContentLength);
        if (want > static_cast<size_t>(MAX_BODY_BYTES)) want = MAX_BODY_BYTES;
        if (want < need) want = need;
        m_body.reserve(want);
    }
    m_body.insert(m_body.end(), p, p + n);
    return kMore;
}

CKxHttpResponse::Result CKxHttpResponse::FeedBody(const unsigned char* p, size_t n) {
    if (m_bChunked) return FeedChunked(p, n);
    if (m_llContentLength >= 0) {
        size_t left = static_cast<size_t>(m_llContentLength) - m_body.size();
        if (n > left) n = left;  // bytes past the announced length are not the body's
        if (AppendBody(p, n) == kFailed) return m_eResult;
        if (m_body.size() == static_cast<size_t>(m_llContentLength)) m_eResult = kDone;
        return m_eResult;
    }
    return AppendBody(p, n);
}

CKxHttpResponse::Result CKxHttpResponse::FeedChunked(const unsigned char* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        if (m_eChunkState == kChunkData) {
            size_t take = n - i;
            if (take > m_ullChunkLeft) take = static_cast<size_t>(m_ullChunkLeft);
            if (AppendBody(p + i, take) == kFailed) return m_eResult;
            i += take;
            m_ullChunkLeft -= take;
            if (m_ullChunkLeft == 0) {
                m_eChunkState = kChunkSizeStart;
                m_nChunkLine = 0;
            }
            continue;
        }
        unsigned char c = p[i++];
        if (++m_nChunkLine > MAX_CHUNK_LINE_BYTES) return Fail("Bad chunk");
        unsigned v = 0;
        switch (m_eChunkState) {
            case kChunkSizeStart:  // the CR LF after the previous chunk's data, then digits
                if (c == '\r' || c == '\n') break;
                if (!IsHex(c, &v)) return Fail("Bad chunk");
                m_ullChunkSize = v;
                m_nChunkDigits = 1;
                m_eChunkState = kChunkSizeDigits;
                break;
            case kChunkSizeDigits:
                if (IsHex(c, &v)) {
                    if (++m_nChunkDigits > 8) return Fail("Bad chunk");
                    m_ullChunkSize = m_ullChunkSize * 16 + v;
                    break;
                }
                m_eChunkState = kChunkSizeRest;  // ";ext=1", blanks, CR: skipped to the line feed
                [[fallthrough]];
            case kChunkSizeRest:
                if (c != '\n') break;
                if (m_ullChunkSize == 0) {
                    m_eResult = kDone;  // trailers are not read
                    return m_eResult;
                }
                if (m_ullChunkSize > static_cast<uint64_t>(MAX_BODY_BYTES)) return Fail("Bad chunk");
                if (m_body.size() + m_ullChunkSize > static_cast<uint64_t>(MAX_BODY_BYTES))
                    return Fail("Response too large");
                m_ullChunkLeft = m_ullChunkSize;
                m_eChunkState = kChunkData;
                break;
            case kChunkData:
                break;
        }
    }
    return m_eResult;
}

CKxHttpResponse::Result CKxHttpResponse::End() {
    if (m_eResult != kMore) return m_eResult;
    if (m_bHeaderDone && !m_bChunked && m_llContentLength < 0) {
        m_eResult = kDone;
        return m_eResult;
    }
    m_eResult = kFailed;  // ended early: no text of its own
    return m_eResult;
}

// ---- CKxHttp

CKxHttp::CKxHttp() = default;

CKxHttp::~CKxHttp() {
    CKxHttp::Close();
}

void CKxHttp::SetServer(const CKxStringW& host, uint32_t port, const CKxStringW& path) {
    if (m_strHost != host || m_nPort != port) Close();
    m_strHost = host;
    m_nPort = port;
    m_strPath = path;
}

void CKxHttp::Close() {
    if (m_hSocket >= 0) {
        plat::CloseSocket(m_hSocket);
        m_hSocket = -1;
    }
}

bool CKxHttp::OpenSocket(int connectMs, int lookupMs) {
    int fd = -1;
    if (plat::OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &fd) != 0) {
        m_strError = u"Create Socket Fail!";
        return false;
    }
    m_uAddr = LookupHost(m_strHost, lookupMs);
    if (m_uAddr == 0) {
        plat::CloseSocket(fd);
        m_strError = u"Get Host ip Fail!";
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = m_uAddr;
    addr.sin_port = htons(static_cast<uint16_t>(m_nPort));
    if (plat::ConnectTimeout(fd, addr, connectMs) != 0) {
        plat::CloseSocket(fd);
        m_strError.Format(u"connect server fail!%s:%uTime out:%d", m_strHost.c_str(), m_nPort, connectMs);
        return false;
    }
    plat::SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    m_hSocket = fd;
    return true;
}

bool CKxHttp::Connect(int connectMs, int recvMs, int sendMs) {
    m_nConnectTimeout = connectMs;
    m_nRecvTimeout = recvMs;
    m_nSendTimeout = sendMs;
    if (m_hSocket >= 0) {
        // An open connection with nothing pending (no data, no end) stays.
        plat::SetSocketTimeouts(m_hSocket, recvMs, sendMs);
        if (plat::WaitReadable(m_hSocket, 0) == 0) return true;
        Close();
    }
    if (!OpenSocket(connectMs, connectMs)) return false;
    plat::SetSocketTimeouts(m_hSocket, recvMs, sendMs);
    return true;
}

long CKxHttp::Send(const void* data, size_t n) {
    return plat::Send(m_hSocket, data, n, false);
}

long CKxHttp::Recv(void* buf, size_t n) {
    long r = plat::Recv(m_hSocket, buf, n, false);
    if (r < 0) m_strError = u"Recv socket Error";
    return r;
}

bool CKxHttp::SendAll(const char* data, size_t n) {
    while (n > 0) {
        long r = Send(data, n);
        if (r <= 0) {
            m_strError = u"Send socket Error";
            Close();
            return false;
        }
        data += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool CKxHttp::PostRequest(const CKxStringW& body, const CKxStringA& extraHeaders) {
    m_response.Reset();
    if (m_hSocket < 0) {
        m_strError = u"Send socket Error";
        return false;
    }
    CKxStringA utf8 = KxWideToUtf8(body.c_str(), body.GetLength());
    size_t bodyBytes = static_cast<size_t>(utf8.GetLength());
    CKxStringA head = BuildHead(m_strPath, extraHeaders, m_strHost, bodyBytes);
    if (bodyBytes <= kBodyPieceBytes) {
        head.Append(utf8);
        if (!SendAll(head.c_str(), static_cast<size_t>(head.GetLength()))) return false;
    } else {
        if (!SendAll(head.c_str(), static_cast<size_t>(head.GetLength()))) return false;
        for (size_t off = 0; off < bodyBytes; off += kBodyPieceBytes) {
            size_t piece = bodyBytes - off < kBodyPieceBytes ? bodyBytes - off : kBodyPieceBytes;
            if (!SendAll(utf8.c_str() + off, piece)) return false;
        }
    }
    bool ok = ReadResponse();
    Close();  // the connection is never reused
    return ok;
}

bool CKxHttp::ReadResponse() {
    unsigned char buf[kReadBytes];
    for (;;) {
        long r = Recv(buf, sizeof buf);
        CKxHttpResponse::Result res;
        if (r > 0) {
            res = m_response.Feed(buf, static_cast<size_t>(r));
        } else if (r == 0) {
            res = m_response.End();
        } else {
            return false;  // a failed or timed-out read fails whatever the framing
        }
        if (res == CKxHttpResponse::kDone) return true;
        if (res == CKxHttpResponse::kFailed) {
            if (*m_response.GetError()) m_strError = m_response.GetError();
            return false;
        }
    }
}

// ---- CKxHttps

struct CKxHttps::Tls {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt ca;
    bool bSeeded = false;
    bool bSession = false;
};

namespace {

CKxStringW TlsErrorText(int code) {
    char text[101];
    mbedtls_strerror(code, text, sizeof text);
    return CKxStringW(text);
}

}  // namespace

CKxHttps::CKxHttps() : m_pTls(new Tls) {
    mbedtls_entropy_init(&m_pTls->entropy);
    mbedtls_ctr_drbg_init(&m_pTls->drbg);
    mbedtls_ssl_init(&m_pTls->ssl);
    mbedtls_ssl_config_init(&m_pTls->conf);
    mbedtls_x509_crt_init(&m_pTls->ca);
    const char* pers = kx::kHttpsDrbgPersonalisation;
    int r = mbedtls_ctr_drbg_seed(&m_pTls->drbg, mbedtls_entropy_func, &m_pTls->entropy,
                                  reinterpret_cast<const unsigned char*>(pers), strlen(pers));
    m_pTls->bSeeded = r == 0;
    if (r != 0) m_nLastTlsResult = r;
    std::string ca = GetHttpsCaFile();
    // The result counts the certificates that did not parse; those that did
    // are in the chain either way.
    mbedtls_x509_crt_parse_file(&m_pTls->ca, ca.c_str());
    for (const mbedtls_x509_crt* c = &m_pTls->ca; c && c->version != 0; c = c->next) ++m_nCaCount;
}

CKxHttps::~CKxHttps() {
    Close();
    mbedtls_x509_crt_free(&m_pTls->ca);
    mbedtls_ssl_config_free(&m_pTls->conf);
    mbedtls_ssl_free(&m_pTls->ssl);
    mbedtls_ctr_drbg_free(&m_pTls->drbg);
    mbedtls_entropy_free(&m_pTls->entropy);
    delete m_pTls;
}

void CKxHttps::Close() {
    if (m_pTls->bSession) {
        mbedtls_ssl_free(&m_pTls->ssl);
        mbedtls_ssl_init(&m_pTls->ssl);
        mbedtls_ssl_config_free(&m_pTls->conf);
        mbedtls_ssl_config_init(&m_pTls->conf);
        m_pTls->bSession = false;
    }
    CKxHttp::Close();
}

int CKxHttps::BioWaitMs(int nTimeout) const {
    if (!m_bHandshake) return nTimeout > 0 ? nTimeout : -1;
    if (m_llHandshakeEnd < 0) return -1;
    int64_t left = m_llHandshakeEnd - plat::MonotonicMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

int CKxHttps::BioSend(void* ctx, const unsigned char* buf, size_t len) {
    CKxHttps* self = static_cast<CKxHttps*>(ctx);
    for (;;) {
        long r = plat::Send(self->m_hSocket, buf, len, true);
        if (r >= 0) return static_cast<int>(r);
        if (r == -EPIPE || r == -ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
        if (r != -EAGAIN && r != -EWOULDBLOCK) return MBEDTLS_ERR_NET_SEND_FAILED;
        int w = plat::WaitWritable(self->m_hSocket, self->BioWaitMs(self->m_nSendTimeout));
        if (w == 0) return MBEDTLS_ERR_SSL_TIMEOUT;
        if (w < 0) return MBEDTLS_ERR_NET_SEND_FAILED;
    }
}

int CKxHttps::BioRecv(void* ctx, unsigned char* buf, size_t len, uint32_t /*timeout*/) {
    CKxHttps* self = static_cast<CKxHttps*>(ctx);
    for (;;) {
        int w = plat::WaitReadable(self->m_hSocket, self->BioWaitMs(self->m_nRecvTimeout));
        if (w == 0) return MBEDTLS_ERR_SSL_TIMEOUT;
        if (w < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
        long r = plat::Recv(self->m_hSocket, buf, len, true);
        if (r >= 0) return static_cast<int>(r);
        if (r == -ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
        if (r != -EAGAIN && r != -EWOULDBLOCK) return MBEDTLS_ERR_NET_RECV_FAILED;
    }
}

bool CKxHttps::Connect(int connectMs, int recvMs, int sendMs) {
    Close();
    m_nConnectTimeout = connectMs;
    m_nRecvTimeout = recvMs;
    m_nSendTimeout = sendMs;
    m_uVerifyResult = 0;
    m_nLastTlsResult = 0;
    if (m_nCaCount == 0) {
        m_strError = u"No trusted CA certificates";
        return false;
    }
    if (!m_pTls->bSeeded) {
        m_strError = u"TLS handshake fail: random generator not seeded";
        return false;
    }
    if (!OpenSocket(connectMs, kx::kHttpsLookupMs)) return false;

    Tls& t = *m_pTls;
    t.bSession = true;
    int r = mbedtls_ssl_config_defaults(&t.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT);
    if (r == 0) {
        mbedtls_ssl_conf_min_version(&t.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        mbedtls_ssl_conf_max_version(&t.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        mbedtls_ssl_conf_authmode(&t.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(&t.conf, &t.ca, nullptr);
        mbedtls_ssl_conf_rng(&t.conf, mbedtls_ctr_drbg_random, &t.drbg);
        mbedtls_ssl_conf_read_timeout(&t.conf, recvMs > 0 ? static_cast<uint32_t>(recvMs) : 0);
        r = mbedtls_ssl_setup(&t.ssl, &t.conf);
    }
    if (r == 0) {
        CKxStringA host = KxWideToUtf8(m_strHost.c_str(), m_strHost.GetLength());
        r = mbedtls_ssl_set_hostname(&t.ssl, host.c_str());
    }
    if (r != 0) {
        m_nLastTlsResult = r;
        m_strError = CKxStringW(u"TLS handshake fail: ") + TlsErrorText(r);
        Close();
        return false;
    }
    mbedtls_ssl_set_bio(&t.ssl, this, BioSend, nullptr, BioRecv);

    // The handshake gets the connect time-out in all, across its reads and
    // writes.
    m_bHandshake = true;
    m_llHandshakeEnd = connectMs >= 0 ? plat::MonotonicMs() + connectMs : -1;
    do {
        r = mbedtls_ssl_handshake(&t.ssl);
    } while (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE);
    m_bHandshake = false;
    m_uVerifyResult = mbedtls_ssl_get_verify_result(&t.ssl);
    if (m_uVerifyResult == static_cast<uint32_t>(-1)) m_uVerifyResult = 0;
    if (r == 0 && m_uVerifyResult != 0) r = MBEDTLS_ERR_X509_CERT_VERIFY_FAILED;
    if (r != 0) {
        m_nLastTlsResult = r;
        if (r == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && m_uVerifyResult != 0) {
            char info[512];
            mbedtls_x509_crt_verify_info(info, sizeof info, "", m_uVerifyResult);
            std::string text = info;
            while (!text.empty() && text.back() == '\n') text.pop_back();
            for (size_t i = 0; (i = text.find('\n', i)) != std::string::npos;) text.replace(i, 1, "; ");
            m_strError = CKxStringW(u"Certificate verify fail: ") + CKxStringW(text.c_str());
        } else {
            m_strError = CKxStringW(u"TLS handshake fail: ") + TlsErrorText(r);
        }
        Close();
        return false;
    }
    return true;
}

long CKxHttps::Send(const void* data, size_t n) {
    if (!m_pTls->bSession) return -1;
    int r;
    do {
        r = mbedtls_ssl_write(&m_pTls->ssl, static_cast<const unsigned char*>(data), n);
    } while (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE);
    if (r < 0) m_nLastTlsResult = r;
    return r;
}

long CKxHttps::Recv(void* buf, size_t n) {
    if (!m_pTls->bSession) {
        m_strError = u"Recv socket Error";
        return -1;
    }
    int r;
    do {
        r = mbedtls_ssl_read(&m_pTls->ssl, static_cast<unsigned char*>(buf), n);
    } while (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE);
    if (r >= 0) return r;
    if (r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF) return 0;
    m_nLastTlsResult = r;
    m_strError = TlsErrorText(r);
    return r;
}

// ---- one-call requests

namespace {

template <typename PostFn>
bool RunPost(CKxHttp& client, const CKxStringW& url, uint32_t defaultPort, PostFn post,
             CKxMemBuffer& response, CKxStringW& error, int connectMs, int recvMs, int sendMs) {
    error.Empty();
    CKxStringW host, path;
    uint32_t port = 0;
    bool bPortGiven = false;
    if (!SplitUrl(url, host, port, path, &bPortGiven)) {
        error = u"Bad url";
        return false;
    }
    if (!bPortGiven) port = defaultPort;
    client.SetServer(host, port, path);
    if (!client.Connect(connectMs, recvMs, sendMs) || !post()) {
        error = client.GetError();
        return false;
    }
    const CKxHttpResponse& res = client.GetResponse();
    int n = res.GetBodySize();
    if (n > 0) {
        if (!response.Alloc(n)) {
            error = u"Response too large";
            return false;
        }
        memcpy(response.GetData(), res.GetBody(), static_cast<size_t>(n));
    } else {
        response.Free();
    }
    return true;
}

}  // namespace

bool HttpPost(const CKxStringW& url, const CKxStringW& body, CKxMemBuffer& response, CKxStringW& error,
              int connectMs, int recvMs, int sendMs) {
    CKxHttp client;
    return RunPost(
        client, url, 80, [&] { return client.Post(body); }, response, error, connectMs, recvMs, sendMs);
}

bool HttpsPost(const CKxStringW& url, const CKxStringW& body, CKxMemBuffer& response, CKxStringW& error,
               const CKxStringA& extraHeaders, int connectMs, int recvMs, int sendMs) {
    CKxHttps client;
    return RunPost(
        client, url, 443, [&] { return client.Post(body, extraHeaders); }, response, error, connectMs, recvMs,
        sendMs);
}
