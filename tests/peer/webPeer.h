// The web server that HTTP and HTTPS tests talk to: in-process, on
// 127.0.0.1 and a port of its own (port 0), plain or TLS (an mbed TLS server
// with a certificate from testCa).
//
// Each connection carries one request: the server reads its head and the
// body its Content-Length announces, records those bytes, and answers with
// the reply bytes of its behaviour, exactly as given (the Reply* helpers
// build the usual ones). Then it closes the connection (TLS: after a
// close-notify) unless told to keep it open. The switches of WebBehaviour
// make it misbehave on purpose; they can be changed while it runs and apply
// from the next connection on.
//
// Every thread is stopped by waking it and joining it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer/testCa.h"

namespace peer {

struct WebBehaviour {
    std::string reply;                                 // the bytes sent for every request...
    std::map<std::string, std::string> replyByMethod;  // ...unless its method ("GET") is here
    bool bSilent = false;                              // accept, then send nothing (no TLS handshake either)
    int nHeaderDelayMs = 0;                            // wait this long before the first byte of the reply
    int nDripBytes = 0;             // send the reply this many bytes at a time (0: at once)...
    int nDripMs = 0;                // ...with this pause before each further piece
    long nStopAfterBodyBytes = -1;  // send only this many bytes after the reply's empty line,
                                    // then close (or, with bKeepOpen, go silent)
    int nPadHeaderKiB = 0;          // add header lines of this many KiB after the status line
    bool bKeepOpen = false;         // keep the connection open after the reply until the
                                    // client closes it or the server stops
};

// "HTTP/1.1 200 OK", Content-Length, the extra header lines (each ending in
// "\r\n"), then the body.
std::string ReplyWithLength(const std::string& body, const std::string& extraHeaders = "");
// "Transfer-Encoding: chunked", the body in chunks of the given sizes (the
// rest, when they do not cover it, as one more chunk), each size line
// followed by ext (such as ";x=y"), then the zero-size chunk.
std::string ReplyChunked(const std::string& body, const std::vector<size_t>& pieces = {},
                         const std::string& ext = "");
// Neither length nor chunks: the body runs to the close.
std::string ReplyToClose(const std::string& body);

class WebServer {
public:
    // Plain HTTP when leaf is null, else TLS with that certificate and key.
    explicit WebServer(const TestCert* leaf = nullptr);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Listens and starts serving; false when the port cannot be opened.
    bool Start();
    // Closes every connection and joins every thread.
    void Stop();
    uint16_t GetPort() const { return m_nPort; }

    void SetBehaviour(const WebBehaviour& b);
    // Called with each complete request's bytes, on the connection's thread,
    // before the reply goes out. Set it before Start.
    void SetRequestCallback(std::function<void(const std::string&)> fn) { m_fnOnRequest = std::move(fn); }
    // Each complete request's bytes, head and body, in arrival order.
    std::vector<std::string> GetRequests() const;
    // Waits up to ms for at least n recorded requests.
    bool WaitForRequests(size_t n, int ms) const;
    // Connections accepted so far.
    int GetAcceptCount() const { return m_nAccepts.load(); }

private:
    struct Conn;
    void AcceptLoop();
    void Serve(int fd);
    // Sleeps ms unless the server stops first; false when it stopped.
    bool Pause(int ms);

    const TestCert* m_pLeaf;
    std::function<void(const std::string&)> m_fnOnRequest;
    int m_hListen = -1;
    int m_hWake = -1;
    uint16_t m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nAccepts{0};
    std::thread m_acceptThread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    WebBehaviour m_behaviour;
    std::vector<std::string> m_requests;
    std::vector<std::thread> m_connThreads;
};

}  // namespace peer
