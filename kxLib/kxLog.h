// Logging: the UDP log, the window log and the log file.
//
// KXLOG(format, ...) builds one UDP-log line (narrow printf-style format with
// the system's %I64d and %s meanings) only while a log viewer answers, and
// sends it with the function's name, the line number and the process tag:
//   message "\t\t" Class::Function( line ) " exe[pid[tid]]"
// KXWNDLOG(wide format, ...) builds a window-log line only while a log window
// is reachable: message, function name, " - exe pid".
//
// UDP log datagrams (integers little-endian, strings in the byte-buffer form):
//   hello   program -> viewer port   u32 0x11119999, repeated while no answer
//   ack     viewer -> program        u32 0x11119998; its sender receives records
//   bye     viewer -> program        u32 0x11119988; records stop
//   record  program -> viewer        u32 0x00098765, narrow string of the line
// The logger's socket is bound to 127.0.0.1 and takes an ack or a bye only
// from a loopback sender whose socket belongs to the logger's own user or to
// root (the owner is read from /proc/net/udp), so neither another machine
// nor another local user can redirect or stop the log.
//
// Log file "log.txt": UTF-16LE starting with FF FE; each line is
//   "YYYY-MM-DD hh:mm:ss.mmm" " " pid "(" tid ") " text "\r\n"
//
// No channel reports a failure to its caller; a missing viewer, window or
// writable folder costs nothing but the line. Lines never carry the user's
// password or a session text: callers log neither.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "kxLib/kxString.h"
#include "kxLib/kxThread.h"
#include "kxLib/kxUdp.h"

// ---- UDP log datagrams ------------------------------------------------------

inline constexpr uint32_t KX_UDPLOG_HELLO = 0x11119999;
inline constexpr uint32_t KX_UDPLOG_ACK = 0x11119998;
inline constexpr uint32_t KX_UDPLOG_BYE = 0x11119988;
inline constexpr uint32_t KX_UDPLOG_RECORD = 0x00098765;
// Where hellos go, and the first destination of records.
inline constexpr uint16_t KX_UDPLOG_VIEWER_PORT = 9087;
// The environment value that moves the process-wide logger's viewer port
// (a decimal port on 127.0.0.1), for tests and demos.
inline constexpr const char* KX_UDPLOG_PORT_ENV = "VELMIO_LOG_PORT";

// "Class::Function" out of a compiler's full function signature
// (__PRETTY_FUNCTION__): return type, parameters and template notes dropped.
CKxStringA KxLogFunctionName(const char* pszPrettyFunction);

// " " + executable name without extension + "[" + pid + "[" + tid + "]]"; all
// but the thread id is built once per process.
CKxStringA GetLogTag();
// " - " + executable name without extension + " " + pid; built once.
const CKxStringW& GetWndLogPrefix();

// The state of the link to a log viewer, driven by what the log thread hears;
// no I/O, so every step can be checked directly.
class CKxUdpLogLink {
public:
    explicit CKxUdpLogLink(const sockaddr_in& viewer, bool bConnected)
        : m_addrViewer(viewer), m_bConnected(bConnected) {}

    // How long the next wait for a datagram lasts: 10 ms on the first pass
    // (a viewer that answers the first hello at once is connected at once),
    // else 3000 ms.
    int WaitMs() const { return m_nMiss == 10 ? 10 : 3000; }
    // A wait that brought nothing. Returns whether to send a hello (from the
    // third silent pass on); five silent passes mean the viewer is gone.
    bool OnSilence();
    // A datagram of n bytes from `from`. An ack names the viewer and connects,
    // a bye disconnects; anything else, and anything from a sender outside
    // 127.0.0.0/8, changes nothing.
    void OnDatagram(const void* data, int n, const sockaddr_in& from);

    bool IsConnected() const { return m_bConnected; }
    const sockaddr_in& GetViewer() const { return m_addrViewer; }
    int GetMissCount() const { return m_nMiss; }

private:
    sockaddr_in m_addrViewer;
    bool m_bConnected;
    int m_nMiss = 10;
};

// The UDP logger: one thread that greets the viewer and listens for its
// answers; Write runs on any thread and sends each record with one sendto of
// its own buffer, never waiting for room.
class CKxUdpLog : public CKxThreadEx, public CKxSingleLock {
public:
    // The process-wide logger (created at first use, stopped and joined at exit).
    static CKxUdpLog& GetInstance();
    // The process-wide logger when a viewer is connected, else null (also
    // while it is being made or after it is gone at exit).
    static CKxUdpLog* IfConnected();

    // A logger whose hellos go to viewerAddr:viewerPort (network-order
    // address, host-order port). It starts connected when sockets of this
    // user or of root, and no others, hold that UDP port, as the table at
    // boundTablePath (in the form of /proc/net/udp) says, and starts its
    // thread.
    explicit CKxUdpLog(uint16_t viewerPort = KX_UDPLOG_VIEWER_PORT,
                       uint32_t viewerAddr = htonl(INADDR_LOOPBACK),
                       const char* boundTablePath = "/proc/net/udp");
    // Stops the thread and waits for it, then closes the socket.
    ~CKxUdpLog() override;
    CKxUdpLog(const CKxUdpLog&) = delete;
    CKxUdpLog& operator=(const CKxUdpLog&) = delete;

    bool IsConnected() const { return m_bConnected.load(std::memory_order_acquire); }
    // Sends one record of the line (taken as UTF-8, sent in the narrow code
    // page) to the viewer. Nothing unless connected and the socket exists;
    // true when the record went out.
    bool Write(const char* pszLine);
    // Formats the message and sends message "\t\t" name( line ) tag.
    void WriteFormat(const char* pszPrettyFunction, int nLine, const char* pszFormat, ...);

    // Where records go now.
    sockaddr_in GetViewerAddr() const;
    // The logger's own socket address (port 0 until the thread made it).
    sockaddr_in GetSocketAddr() const;
    // Datagrams the thread has taken in so far.
    int GetReceivedCount() const { return m_nReceived.load(); }

protected:
    void OnThread() override;

private:
    struct ProcessWide {};
    CKxUdpLog(ProcessWide);
    void Init(uint16_t viewerPort, uint32_t viewerAddr, const char* boundTablePath);
    void Publish(const CKxUdpLogLink& link);
    void SendHello();
    // Waits up to ms for the socket or the wake descriptor: 1 when a datagram
    // is there, 0 otherwise.
    int Wait(int ms);

    sockaddr_in m_addrHello{};
    // The viewer address as (address << 16 | port), both in network order.
    std::atomic<uint64_t> m_llViewer{0};
    std::atomic<bool> m_bConnected{false};
    std::atomic<int> m_nReceived{0};
    bool m_bInitialConnected = false;
    bool m_bProcessWide = false;
    // Writers share the socket; making and closing it takes it alone.
    mutable std::shared_mutex m_sockLock;
    CUdpSocket m_socket;
    int m_fdWake = -1;
    CKxThreadQuit m_quit;
};

// The window logger: lines go to the log window's local endpoint, a
// SOCK_SEQPACKET socket named "log2345678987d65" in the runtime folder, one
// message per line:
//   u32 2440 | u32 sender process id | the line in UTF-16LE, no NUL
// The window is looked for once, when the logger is made; when it has gone,
// the next line finds that out and no later line is sent.
class CKxWndLog : public CKxSingleLock {
public:
    // The process-wide window logger (made at first use, never freed).
    static CKxWndLog* GetInstance();

    // Looks for the endpoint `name` in `folder` (the runtime folder when
    // empty); no window when it is not there or runs as another user.
    explicit CKxWndLog(const std::string& folder = std::string(), const char* name = nullptr);
    ~CKxWndLog();
    CKxWndLog(const CKxWndLog&) = delete;
    CKxWndLog& operator=(const CKxWndLog&) = delete;

    bool HasWindow() const { return m_fdWindow.load() >= 0; }
    // Sends one line now, on the caller's thread (waiting at most a moment for
    // the window to take it). bFlag has no effect.
    void WriteLog(const char16_t* pszLine, bool bFlag = false);
    // Formats the message and sends message + function name + prefix.
    void WriteFormat(const char* pszPrettyFunction, const char16_t* pszFormat, ...);

private:
    void Forget();
    std::atomic<int> m_fdWindow{-1};
};

// Appends one line to a log file: place null: "log.txt" beside the
// executable; place an existing folder (ending in "/"): place + "log.txt";
// else place is a file name beside the executable. A new file starts with
// FF FE. Each line is one write under an exclusive lock of the file, so the
// processes that share the file neither lose nor interleave lines.
// 1 when written, 0 when the text is null or the file cannot be opened.
int WriteLogFileW(const char16_t* pszText, const char16_t* pszPlace = nullptr);
// The text converted from the narrow code page, then WriteLogFileW.
int WriteLogFileA(const char* pszText, const char16_t* pszPlace = nullptr);

#define KXLOG(fmt, ...)                                                                            \
    do {                                                                                           \
        if (CKxUdpLog* kxUdpLog_ = CKxUdpLog::IfConnected())                                       \
            kxUdpLog_->WriteFormat(__PRETTY_FUNCTION__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

#define KXWNDLOG(wfmt, ...)                                                               \
    do {                                                                                  \
        CKxWndLog* kxWndLog_ = CKxWndLog::GetInstance();                                  \
        if (kxWndLog_->HasWindow())                                                       \
            kxWndLog_->WriteFormat(__PRETTY_FUNCTION__, wfmt __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
