// A small blocking HTTP/1.1 client: one form-encoded POST, and the whole
// response body read into memory, over plain TCP (CKxHttp) or over TLS 1.2
// (CKxHttps). There is no proxy and no redirect, and the status line is not
// examined: a 3xx or 5xx body is the result like any other.
//
// The request, byte for byte, with the path, the extra header lines (each
// ending in "\r\n"; none for the plain client), the host without its port,
// the body's length in UTF-8 bytes and the body filled in:
//
//   POST <path> HTTP/1.1\r\n
//   Content-Type: application/x-www-form-urlencoded;\r\n
//   <extra header lines>Accept: */*\r\n
//   User-Agent: kxhttp\r\n
//   Host: <host>\r\n
//   Content-Length: <length>\r\n
//   Connection: keep-alive\r\n
//   Cache-Control: no-cache\r\n
//   \r\n
//   <body>
//
// A body over 65536 bytes goes as the head first, then in 65536-byte pieces.
//
// The response (CKxHttpResponse, which does no I/O) ends at its
// Content-Length, at the zero-size chunk of a chunked body (chunked wins over
// Content-Length), or, with neither, when the peer ends the connection. Its
// header may hold at most 64 KiB and its body at most 100 MiB. The socket is
// closed after each response; it is never reused.
//
// Host names are looked up on a thread of their own with a time limit, and
// kept for the life of the process. The HTTPS client verifies the server's
// certificate chain against the trusted CA certificates of one PEM file (by
// default the system's bundle) and the URL's host name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxString.h"

// ---- URLs and host names

// "http://" or "https://" (either in any case), a host, an optional
// ":port" and a path from the first "/" ("/" when there is none). The port
// defaults to 443 after "https://", else 80; *pbPortGiven (when given) tells
// whether the URL named one. False for any other scheme, an empty host, a
// port that is not 1-65535 in decimal digits, and a URL holding a blank or a
// control character. The outputs are written only on success.
bool SplitUrl(const CKxStringW& url, CKxStringW& host, uint32_t& port, CKxStringW& path,
              bool* pbPortGiven = nullptr);

// The IPv4 address (network order) of a host name or dotted address, or 0
// when it does not resolve or the lookup takes more than ms milliseconds
// (negative: no limit). Names found are kept in a process-wide cache, which
// answers first unless bSkipCache. A lookup that runs out of time goes on by
// itself and is never killed; its late answer is dropped.
uint32_t LookupHost(const CKxStringW& host, int ms, bool bSkipCache = false);

// The resolver behind LookupHost: 0 and the address, or -errno. Tests swap it
// (null restores the system's, getaddrinfo).
using KxHostResolver = int (*)(const char* host, uint32_t* addrNet);
void SetHostResolverForTest(KxHostResolver fn);

// The PEM file of the CA certificates the HTTPS client trusts, for the whole
// process; by default kx::kHttpsCaFileDefault.
void SetHttpsCaFile(const char* path);
std::string GetHttpsCaFile();

// ---- the response reader

// Reads one response from the bytes fed to it, in pieces of any size.
class CKxHttpResponse {
public:
    enum Result { kMore, kDone, kFailed };

    // A header (up to and including its empty line) longer than this fails.
    static constexpr int MAX_HEADER_BYTES = 64 * 1024;
    // A body longer than this fails, whatever its framing: 100 MiB.
    static constexpr int MAX_BODY_BYTES = 104857600;
    // The body is never reserved further ahead of its data than this.
    static constexpr int MAX_RESERVE_BYTES = 1 << 20;
    // A chunk-size line longer than this fails.
    static constexpr int MAX_CHUNK_LINE_BYTES = 4096;

    CKxHttpResponse() { Reset(); }

    // Forgets everything read so far.
    void Reset();
    // Takes the next bytes from the peer. kDone once the response is whole
    // (later bytes are ignored), kFailed when it cannot be (GetError says why;
    // later bytes are ignored), kMore while more is due.
    Result Feed(const void* data, size_t n);
    // The peer ended the connection cleanly: kDone for a body that runs to
    // the end of the connection or is already whole, else kFailed (with no
    // error text: the response ended early).
    Result End();
    Result GetResult() const { return m_eResult; }

    // The header up to and including its empty line, once it is complete.
    const std::string& GetHeader() const { return m_strHeader; }
    bool IsHeaderComplete() const { return m_bHeaderDone; }
    const unsigned char* GetBody() const { return m_body.data(); }
    int GetBodySize() const { return static_cast<int>(m_body.size()); }
    size_t GetBodyCapacity() const { return m_body.capacity(); }
    // The announced length, -1 when none (or when chunked wins over it).
    int64_t GetContentLength() const { return m_llContentLength; }
    bool IsChunked() const { return m_bChunked; }
    // Why the response failed; empty when it did not, or ended early.
    const char* GetError() const { return m_pszError; }

private:
    enum ChunkState { kChunkSizeStart, kChunkSizeDigits, kChunkSizeRest, kChunkData };

    Result Fail(const char* pszError);
    Result ParseHeader();
    Result FeedBody(const unsigned char* p, size_t n);
    Result FeedChunked(const unsigned char* p, size_t n);
    Result AppendBody(const unsigned char* p, size_t n);

    Result m_eResult;
    const char* m_pszError;
    std::string m_strHeader;
    bool m_bHeaderDone;
    bool m_bChunked;
    int64_t m_llContentLength;
    std::vector<unsigned char> m_body;

    ChunkState m_eChunkState;
    int m_nChunkDigits;
    int m_nChunkLine;
    uint64_t m_ullChunkSize;
    uint64_t m_ullChunkLeft;
};

// ---- the clients

// The plain client. Made on the stack and used by one thread.
class CKxHttp {
public:
    CKxHttp();
    virtual ~CKxHttp();
    CKxHttp(const CKxHttp&) = delete;
    CKxHttp& operator=(const CKxHttp&) = delete;

    // A different host or port first closes an open connection.
    void SetServer(const CKxStringW& host, uint32_t port, const CKxStringW& path);
    // Connects within connectMs; reads then wait at most recvMs and sends
    // sendMs each (-1: no limit). True when connected.
    virtual bool Connect(int connectMs, int recvMs, int sendMs);
    // Sends the request and reads the whole response; true when it went out
    // and a complete response came back.
    bool Post(const CKxStringW& body) { return PostRequest(body, CKxStringA()); }
    // Ends the connection, if any.
    virtual void Close();

    // The last failure's message; empty when there was none.
    const CKxStringW& GetError() const { return m_strError; }
    const CKxHttpResponse& GetResponse() const { return m_response; }
    // The server's address as last looked up.
    uint32_t GetAddress() const { return m_uAddr; }

protected:
    // Sends up to n bytes: the count sent, or a negative result on failure.
    virtual long Send(const void* data, size_t n);
    // Receives up to n bytes: the count, 0 when the peer ended the
    // connection, or a negative result on failure (with m_strError set).
    virtual long Recv(void* buf, size_t n);

    // Opens a TCP connection to the server within connectMs, looking the
    // host up within lookupMs. Sets m_strError on failure.
    bool OpenSocket(int connectMs, int lookupMs);
    bool PostRequest(const CKxStringW& body, const CKxStringA& extraHeaders);
    bool SendAll(const char* data, size_t n);
    bool ReadResponse();

    CKxStringW m_strHost;
    CKxStringW m_strPath;
    CKxStringW m_strError;
    uint32_t m_nPort = 0;
    CKxHttpResponse m_response;
    int m_hSocket = -1;
    int m_nConnectTimeout = 10000;
    int m_nSendTimeout = 5000;
    int m_nRecvTimeout = 5000;
    uint32_t m_uAddr = 0;
};

// The TLS client: TLS 1.2 only, the server's certificate verified against the
// trusted CA certificates (read when the client is made) and the host name.
// The handshake gets the connect time-out in all.
class CKxHttps : public CKxHttp {
public:
    CKxHttps();
    ~CKxHttps() override;

    bool Connect(int connectMs, int recvMs, int sendMs) override;
    using CKxHttp::Post;
    // The request with the caller's extra header lines (each ending in
    // "\r\n"; may be empty).
    bool Post(const CKxStringW& body, const CKxStringA& extraHeaders) {
        return PostRequest(body, extraHeaders);
    }
    void Close() override;

    // The certificate verify flags of the last handshake (mbed TLS's
    // MBEDTLS_X509_BADCERT_* bits), 0 when it verified.
    uint32_t GetVerifyResult() const { return m_uVerifyResult; }
    // How many trusted CA certificates were read.
    int GetCaCount() const { return m_nCaCount; }
    // The mbed TLS result of the last failed TLS call, 0 when none failed.
    int GetLastTlsResult() const { return m_nLastTlsResult; }

protected:
    long Send(const void* data, size_t n) override;
    long Recv(void* buf, size_t n) override;

private:
    struct Tls;
    static int BioSend(void* ctx, const unsigned char* buf, size_t len);
    static int BioRecv(void* ctx, unsigned char* buf, size_t len, uint32_t timeout);
    int BioWaitMs(int nTimeout) const;

    Tls* m_pTls;
    int m_nCaCount = 0;
    uint32_t m_uVerifyResult = 0;
    int m_nLastTlsResult = 0;
    bool m_bHandshake = false;
    int64_t m_llHandshakeEnd = -1;
};

// ---- one-call requests

// SplitUrl (a port in the URL wins; else 80 for HttpPost and 443 for
// HttpsPost, whatever the scheme), connect, POST the body (UTF-8), read the
// response. True with the body copied into response; false with the
// client's error text in error, and response left as it was.
bool HttpPost(const CKxStringW& url, const CKxStringW& body, CKxMemBuffer& response, CKxStringW& error,
              int connectMs, int recvMs, int sendMs);
bool HttpsPost(const CKxStringW& url, const CKxStringW& body, CKxMemBuffer& response, CKxStringW& error,
               const CKxStringA& extraHeaders, int connectMs, int recvMs, int sendMs);
