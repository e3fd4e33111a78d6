// Logging: the UDP log, the window log and the log file.
#include "kxLib/kxLog.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kxLib/kxAddr.h"
#include "kxLib/kxConstants.h"
#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxSystem.h"
#include "kxLib/kxText.h"
#include "plat/endpoint.h"
#include "plat/fd.h"
#include "plat/file.h"
#include "plat/process.h"
#include "plat/socket.h"
#include "plat/thread.h"

// ---- names, tag and prefix --------------------------------------------------

CKxStringA KxLogFunctionName(const char* pszPrettyFunction) {
    if (!pszPrettyFunction) return CKxStringA();
    std::string_view s(pszPrettyFunction);
    constexpr std::string_view kAnon = "(anonymous namespace)";
    // The parenthesis that opens the parameter list.
    size_t paren = std::string_view::npos;
    // The word "operator" on its own ("Cooperator" or "operator_x" is a name).
    auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    size_t op = s.find("operator");
    while (op != std::string_view::npos &&
           ((op > 0 && ident(s[op - 1])) || (op + 8 < s.size() && ident(s[op + 8]))))
        op = s.find("operator", op + 8);
    if (op != std::string_view::npos) {
        paren = s.compare(op + 8, 2, "()") == 0 ? op + 10 : s.find('(', op + 8);
    } else {
        int depth = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            char c = s[i];
            if (c == '<') {
                ++depth;
            } else if (c == '>' && depth > 0) {
                --depth;
            } else if (c == '(' && depth == 0) {
                if (s.substr(i, kAnon.size()) == kAnon) {
                    i += kAnon.size() - 1;
                    continue;
                }
                paren = i;
                break;
            }
        }
    }
    if (paren == std::string_view::npos || paren > s.size()) paren = s.size();
    // The name starts after the last blank outside brackets: the return type
    // and qualifiers are dropped. An operator's own "<" or ">" is no bracket,
    // so the search starts before the word "operator".
    size_t start = 0;
    int depth = 0;
    for (size_t i = op != std::string_view::npos && op < paren ? op : paren; i-- > 0;) {
        char c = s[i];
        if (c == '>' || c == ')') {
            ++depth;
        } else if ((c == '<' || c == '(') && depth > 0) {
            --depth;
        } else if (c == ' ' && depth == 0) {
            start = i + 1;
            break;
        }
    }
    return CKxStringA(s.data() + start, static_cast<int>(paren - start));
}

namespace {

CKxStringA ExeNameA() {
    return KxWideToUtf8(GetPathFileName(ExePath(), false).c_str());
}

const CKxStringA& LogTagHead() {
    static const CKxStringA s_head = [] {
        CKxStringA head;
        head.Format(" %s[%d[", ExeNameA().c_str(), plat::CurrentPid());
        return head;
    }();
    return s_head;
}

const CKxStringW& PidTextW() {
    static const CKxStringW s_pid = IntToStringW(plat::CurrentPid());
    return s_pid;
}

}  // namespace

CKxStringA GetLogTag() {
    CKxStringA tag(LogTagHead());
    tag.AppendFormat("%u]]", plat::CurrentThreadId());
    return tag;
}

const CKxStringW& GetWndLogPrefix() {
    static const CKxStringW s_prefix = [] {
        CKxStringW prefix(u" - ");
        prefix += GetPathFileName(ExePath(), false);
        prefix += u" ";
        prefix += PidTextW();
        return prefix;
    }();
    return s_prefix;
}

// ---- the link to the viewer -------------------------------------------------

bool CKxUdpLogLink::OnSilence() {
    ++m_nMiss;
    if (m_nMiss >= 5) m_bConnected = false;
    return m_nMiss > 2;
}

void CKxUdpLogLink::OnDatagram(const void* data, int n, const sockaddr_in& from) {
    if (n < 4 || !IsLoopbackAddr(from)) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t v = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    if (v == KX_UDPLOG_ACK) {
        m_addrViewer = from;
        m_bConnected = true;
        m_nMiss = 0;
    } else if (v == KX_UDPLOG_BYE) {
        m_bConnected = false;
        m_nMiss = 0;
    }
}

// ---- the UDP logger ---------------------------------------------------------

namespace {

enum : int { kLogNone = 0, kLogMaking = 1, kLogAlive = 2, kLogGone = 3 };
std::atomic<int> g_nUdpLogState{kLogNone};

// A socket that cannot be made is tried again after this long.
constexpr int kUdpLogRetryMs = 3000;

// An ack or a bye counts only from a socket of this user or of root: any
// local user could otherwise make himself the viewer of this process's log.
// Other datagrams pass (the link ignores them).
bool SenderMayCommand(const uint8_t* p, int n, const sockaddr_in& from) {
    if (n < 4) return true;
    const uint32_t v = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    if (v != KX_UDPLOG_ACK && v != KX_UDPLOG_BYE) return true;
    return plat::UdpPortHolder(ntohs(from.sin_port), from.sin_addr.s_addr) == plat::kUdpPortOurs;
}

uint64_t PackAddr(const sockaddr_in& a) {
    return static_cast<uint64_t>(a.sin_addr.s_addr) << 16 | a.sin_port;
}

sockaddr_in UnpackAddr(uint64_t v) {
    sockaddr_in a;
    SetSockAddrNet(&a, static_cast<uint32_t>(v >> 16), static_cast<uint16_t>(v & 0xFFFF));
    return a;
}

}  // namespace

CKxUdpLog& CKxUdpLog::GetInstance() {
    static CKxUdpLog s_log{ProcessWide{}};
    return s_log;
}

CKxUdpLog* CKxUdpLog::IfConnected() {
    int state = g_nUdpLogState.load(std::memory_order_acquire);
    // While the logger is being made (a line logged by its own making) or
    // after it is gone at exit, lines are dropped.
    if (state == kLogMaking || state == kLogGone) return nullptr;
    CKxUdpLog& log = GetInstance();
    return log.IsConnected() ? &log : nullptr;
}

CKxUdpLog::CKxUdpLog(uint16_t viewerPort, uint32_t viewerAddr, const char* boundTablePath) {
    Init(viewerPort, viewerAddr, boundTablePath);
}

CKxUdpLog::CKxUdpLog(ProcessWide) : m_bProcessWide(true) {
    g_nUdpLogState.store(kLogMaking);
    // Tests and demos that run several programs at once point them at a
    // viewer of their own.
    uint16_t port = KX_UDPLOG_VIEWER_PORT;
    if (const char* env = getenv(KX_UDPLOG_PORT_ENV)) {
        char* end = nullptr;
        const long v = strtol(env, &end, 10);
        if (end != env && *end == '\0' && v > 0 && v < 65536) port = static_cast<uint16_t>(v);
    }
    Init(port, htonl(INADDR_LOOPBACK), "/proc/net/udp");
    g_nUdpLogState.store(kLogAlive);
}

void CKxUdpLog::Init(uint16_t viewerPort, uint32_t viewerAddr, const char* boundTablePath) {
    // Made before this logger is, so at exit they are destroyed after it:
    // the quit flag its thread polls and the tag its writers append.
    GetGlobalThreadQuit();
    LogTagHead();
    SetSockAddr(&m_addrHello, viewerAddr, viewerPort);
    m_llViewer.store(PackAddr(m_addrHello));
    // Only a viewer of this user or of root may get the lines unasked.
    m_bInitialConnected = plat::UdpPortHolder(viewerPort, viewerAddr, boundTablePath) == plat::kUdpPortOurs;
    m_bConnected.store(m_bInitialConnected);
    if (plat::OpenWake(&m_fdWake) != 0) m_fdWake = -1;
    Start();
}

CKxUdpLog::~CKxUdpLog() {
    if (m_bProcessWide) g_nUdpLogState.store(kLogGone);
    m_quit.SetQuit();
    if (m_fdWake >= 0) plat::Wake(m_fdWake);
    // The thread wakes at once, so nothing runs on this object once it is gone.
    WaitOrTerminate(KX_INFINITE);
    m_bConnected.store(false);
    {
        std::unique_lock<std::shared_mutex> lock(m_sockLock);
        m_socket.Close();
    }
    if (m_fdWake >= 0) plat::CloseFd(m_fdWake);
}

sockaddr_in CKxUdpLog::GetViewerAddr() const {
    return UnpackAddr(m_llViewer.load());
}

sockaddr_in CKxUdpLog::GetSocketAddr() const {
    std::shared_lock<std::shared_mutex> lock(m_sockLock);
    return m_socket.LocalAddress();
}

bool CKxUdpLog::Write(const char* pszLine) {
    if (!IsConnected()) return false;
    CKxStringA ansi = Utf8ToAnsi(pszLine);
    CKxMemBuffer record(SafeStrLen(pszLine) + 6, true, true);
    record.WriteU32(KX_UDPLOG_RECORD);
    record.WriteStringA(ansi.c_str());
    sockaddr_in to = GetViewerAddr();
    std::shared_lock<std::shared_mutex> lock(m_sockLock);
    if (!m_socket.IsValid()) return false;
    // Never waits for room: a viewer that stops reading costs lines, not time.
    return m_socket.SendTo(to, record.GetData(), record.GetSize(), true) >= 0;
}

void CKxUdpLog::WriteFormat(const char* pszPrettyFunction, int nLine, const char* pszFormat, ...) {
    CKxStringA line;
    va_list ap;
    va_start(ap, pszFormat);
    line.FormatV(pszFormat, ap);
    va_end(ap);
    line += "\t\t";
    line += KxLogFunctionName(pszPrettyFunction);
    line.AppendFormat("(%d)", nLine);
    line += GetLogTag();
    Write(line.c_str());
}

void CKxUdpLog::Publish(const CKxUdpLogLink& link) {
    m_llViewer.store(PackAddr(link.GetViewer()));
    m_bConnected.store(link.IsConnected(), std::memory_order_release);
}

void CKxUdpLog::SendHello() {
    uint8_t hello[4];
    uint32_t v = KX_UDPLOG_HELLO;
    for (int i = 0; i < 4; ++i) hello[i] = static_cast<uint8_t>(v >> (8 * i));
    std::shared_lock<std::shared_mutex> lock(m_sockLock);
    m_socket.SendTo(m_addrHello, hello, sizeof hello, true);
}

int CKxUdpLog::Wait(int ms) {
    int fds[2] = {m_socket.GetSocket(), m_fdWake};
    int r = plat::WaitAnyReadable(fds, 2, ms);
    if (r == 0) return 1;
    if (r == 1) plat::DrainWake(m_fdWake);
    if (r < 0) plat::WaitReadable(m_fdWake, ms);  // never spin on a failing wait
    return 0;
}

void CKxUdpLog::OnThread() {
    SocketStartup();
    uint8_t buf[4096];
    CKxUdpLogLink link(m_addrHello, m_bInitialConnected);
    auto quit = [this] { return m_quit.IsQuit() || GetGlobalThreadQuit().IsQuit(); };
    while (!quit()) {
        if (!m_socket.IsValid()) {
            bool bMade;
            {
                std::unique_lock<std::shared_mutex> lock(m_sockLock);
                // Bound to loopback: no other machine can reach the logger.
                bMade = m_socket.Create(MakeSockAddr("127.0.0.1", 0));
            }
            if (!bMade) {
                Wait(kUdpLogRetryMs);
                continue;
            }
            SendHello();
        }
        if (Wait(link.WaitMs())) {
            sockaddr_in from{};
            int n = m_socket.RecvFrom(buf, sizeof buf, &from, 0);
            if (n > 0) {
                if (SenderMayCommand(buf, n, from)) link.OnDatagram(buf, n, from);
                Publish(link);
                m_nReceived.fetch_add(1);
                continue;
            }
        }
        if (quit()) break;
        if (link.OnSilence()) SendHello();
        Publish(link);
    }
}

// ---- the window logger ------------------------------------------------------

CKxWndLog* CKxWndLog::GetInstance() {
    static CKxWndLog* s_pLog = new CKxWndLog();
    return s_pLog;
}

CKxWndLog::CKxWndLog(const std::string& folder, const char* name) {
    std::string dir = folder;
    if (dir.empty() && plat::RuntimeFolder(&dir) != 0) return;
    int fd = -1;
    if (plat::EndpointConnect(dir, name ? name : kx::kWndLogEndpointName, &fd) == 0) m_fdWindow.store(fd);
}

CKxWndLog::~CKxWndLog() {
    Forget();
}

void CKxWndLog::Forget() {
    int fd = m_fdWindow.exchange(-1);
    plat::EndpointClose(fd);
}

void CKxWndLog::WriteLog(const char16_t* pszLine, bool bFlag) {
    CAutoLock lock(this);
    int fd = m_fdWindow.load();
    if (fd < 0) return;
    int n = SafeWcsLen(pszLine);
    std::string msg(8 + 2 * static_cast<size_t>(n), '\0');
    auto put32 = [&msg](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) msg[at + i] = static_cast<char>(v >> (8 * i));
    };
    put32(0, kx::kWndLogCopyData);
    put32(4, static_cast<uint32_t>(plat::CurrentPid()));
    for (int i = 0; i < n; ++i) {
        msg[8 + 2 * i] = static_cast<char>(pszLine[i] & 0xFF);
        msg[9 + 2 * i] = static_cast<char>(pszLine[i] >> 8);
    }
    long r = plat::EndpointSend(fd, msg.data(), msg.size(), kx::kWndLogSendMs);
    // A window that has gone is forgotten: no later line is sent.
    int w = plat::WaitReadable(fd, 0);
    if (r == -EPIPE || r == -ECONNRESET || r == -ENOTCONN || (w > 0 && (w & plat::kPollError))) Forget();
}

void CKxWndLog::WriteFormat(const char* pszPrettyFunction, const char16_t* pszFormat, ...) {
    CKxStringW line;
    va_list ap;
    va_start(ap, pszFormat);
    line.FormatV(pszFormat, ap);
    va_end(ap);
    line += KxUtf8ToWide(KxLogFunctionName(pszPrettyFunction).c_str());
    line += GetWndLogPrefix();
    WriteLog(line.c_str());
}

// ---- the log file -----------------------------------------------------------

namespace {

void AppendUtf16Le(std::string& out, const CKxStringW& s) {
    const char16_t* p = s.c_str();
    for (int i = 0; i < s.GetLength(); ++i) {
        out += static_cast<char>(p[i] & 0xFF);
        out += static_cast<char>(p[i] >> 8);
    }
}

}  // namespace

int WriteLogFileW(const char16_t* pszText, const char16_t* pszPlace) {
    static CKxSingleLock* s_pLock = new CKxSingleLock();
    CAutoLock lock(s_pLock);
    CKxStringW path;
    if (!pszPlace)
        path = GetExeDir() + u"log.txt";
    else if (IsDirectory(CKxStringW(pszPlace)))
        path = CKxStringW(pszPlace) + u"log.txt";
    else
        path = GetExeDir() + pszPlace;
    if (!pszText) return 0;

    int fd = -1;
    CKxStringA file = KxWideToUtf8(path.c_str());
    int rc = plat::OpenFile(file.c_str(), O_RDWR | O_CREAT, 0644, &fd);
    plat::PathInfo info;
    // As for every file opened for writing: a read-only log file gets its
    // owner write permission back once before the line is given up.
    if (rc == -EACCES && plat::StatPath(file.c_str(), &info) == 0 && info.isRegular &&
        plat::ChangeMode(file.c_str(), info.mode | S_IWUSR) == 0)
        rc = plat::OpenFile(file.c_str(), O_RDWR | O_CREAT, 0644, &fd);
    if (rc != 0) return 0;
    // The main, web-view and tunnel processes append to the same file: the
    // lock keeps a second process from writing its BOM or its line over ours.
    plat::LockFile(fd, true, true);
    int64_t size = 0;
    plat::FileSize(fd, &size);
    std::string bytes;
    if (size == 0) bytes = "\xFF\xFE";
    CKxStringW line = GetDateTimeMsText();
    line += u" ";
    line += PidTextW();
    line += u"(";
    line += UIntToStringW(plat::CurrentThreadId());
    line += u") ";
    line += pszText;
    line += u"\r\n";
    AppendUtf16Le(bytes, line);
    size_t done = 0;
    rc = plat::WriteAt(fd, bytes.data(), bytes.size(), size, &done);
    plat::UnlockFile(fd);
    plat::CloseFd(fd);
    return rc == 0 ? 1 : 0;
}

int WriteLogFileA(const char* pszText, const char16_t* pszPlace) {
    if (!pszText) return WriteLogFileW(nullptr, pszPlace);
    CKxStringW wide = KxUtf8ToWide(pszText);
    return WriteLogFileW(wide.c_str(), pszPlace);
}
