// Tunnel control of the main process: between the page and the tunnel
// process.
//
// CVpnControl keeps the page's connect request, starts the tunnel process on
// a thread of its own and waits for it to end, hands the request over when
// the tunnel reports ready (146), asks it to disconnect (139), ends it when
// it does not stop within 5 seconds, tells the page and the tray the state,
// and turns the tunnel's traffic figures into the page's JSON text (131).
//
// States: 0 idle, 1 connect requested, 2 request handed over, 3 connected,
// 4 disconnect requested.
//
// A user's main process starts the root tunnel through pkexec. While such a
// tunnel has not reported 146 (a password is being typed) the watchdog
// spares it for up to 120 s. A tunnel that ends before taking its request
// drops that request: a failing start must not start again for ever. What
// the failed start meant goes to the user (a box, 135 to the page).
//
// After a tunnel of a user's main process ended abnormally with settings
// left behind, and at the main process's start, a repair tunnel is started
// without a request: its own start and shutdown put the system's routes, DNS
// and IPv6 settings back; its 146 gets 139.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxThread.h"

// Messages to the page (the web view).
inline constexpr int32_t kCmdWebVpnStatus = 127;  // "connect:" or "disconnect:" with its NUL
inline constexpr int32_t kCmdWebTraffic = 131;    // the traffic JSON text with its NUL
inline constexpr int32_t kCmdWebTunOpenError = 135;
inline constexpr int32_t kCmdWebNodeId = 136;
// The main process's commands of tunnel control.
inline constexpr int32_t kCmdQueryStatus = 104;
inline constexpr int32_t kCmdStartVpn = 105;
inline constexpr int32_t kCmdDisConnectVpn = 106;
inline constexpr int32_t kCmdSetAppConfig = 111;

// Timings of the watchdog.
inline constexpr int64_t kVpnStopLimitMs = 5000;
inline constexpr int64_t kVpnElevationLimitMs = 120000;
inline constexpr int kVpnHistoryDefault = 120;

// pkexec's own exit codes: the user dismissed the prompt; no agent, no
// polkit, or this user may not.
inline constexpr int kPkexecDismissed = 126;
inline constexpr int kPkexecNotAuthorized = 127;

// The size text of value: "%d.%03d" and the unit for values above 1 KiB
// (thousandths of the unit, truncated), with trim the trailing zeros and
// point dropped; "%dB" of the low 32 bits for 1024 and below and for
// negative values.
std::string FormatByteSize(int64_t nValue, bool bTrim);

// How a tunnel is started, waited for and ended. The real one starts the
// executable (through pkexec for a user); tests give their own.
class IVpnTunnelStarter {
public:
    virtual ~IVpnTunnelStarter() = default;
    // Starts a tunnel process: its pid, or -errno with the reason in *pWhy.
    // *pbElevating: it was started through pkexec (a prompt may be open).
    virtual int Start(std::string* pWhy, bool* pbElevating) = 0;
    // Waits without limit for the started process to end: its exit code.
    virtual int Wait() = 0;
    // Kills the started process (any thread, also during Wait). 0 or -errno.
    virtual int Kill() = 0;
};

// What the control talks to: the senders, the tray, the boxes, the clock
// and the system's settings.
struct VpnControlEnv {
    std::function<int64_t()> now;
    // 1 when the web view took the command.
    std::function<int(int32_t nCmd, const void* pData, int32_t nLength)> sendToWeb;
    // 1 when the tunnel endpoint took it; nPid >= 0: only when the
    // endpoint's process is nPid.
    std::function<int(int32_t nCmd, const void* pData, int32_t nLength, int nPid)> sendToTunnel;
    // Queues 143 to the main process's own window (control thread).
    std::function<void()> postDisconnected;
    std::function<void(const std::string& text, const std::string& caption)> messageBox;
    std::function<void()> traySetConnecting;  // any thread
    std::function<void()> traySetConnected;
    std::function<void()> traySetDisconnected;
    // Root: restores DNS and flushes the cache itself. Else: whether the
    // tunnel left settings behind (then a repair tunnel runs).
    bool bRoot = false;
    std::function<void()> resetDns;
    std::function<void()> flushDns;
    std::function<bool()> hasLeftovers;
    // The box when the tunnel cannot start: the program that failed.
    std::string strStarterName = "pkexec";
};

class CVpnControl : private CKxThreadEx, private CKxSingleLock {
public:
    // Made once on the heap and never freed: the control thread may still
    // wait on a tunnel when the process ends.
    static CVpnControl* GetInstance();
    static void SetInstance(CVpnControl* p);

    CVpnControl(VpnControlEnv env, std::unique_ptr<IVpnTunnelStarter> starter);
    ~CVpnControl() override;

    // Command handlers (main thread).
    void OnQueryStatus();                                 // 104
    void OnStartVpn(const char* pData, int nLength);      // 105
    void OnDisConnectVpn();                               // 106
    void OnSetAppConfig(const char* pData, int nLength);  // 111
    void OnConnected();                                   // 142
    void OnDisConnected();                                // 143
    void OnTunnelReady();                                 // 146
    void OnSetUpDown(const uint8_t* pData, int nLength);  // 147
    // Every 1000 ms: the stop watchdog.
    void OnTimerCheck();
    // A user's main process at start: a repair tunnel when settings were
    // left behind.
    void StartRepairIfNeeded();
    // Sends 140 to a running tunnel; true when one runs.
    bool QuitTunnel();
    // Kills a running tunnel (the end of the main process).
    void KillTunnel();

    // Fills slots 104-106, 111, 142, 143, 146 and 147 of the table.
    void InstallCommands();

    int GetState() const { return m_nState; }
    // The running tunnel's pid, -1 when none.
    int TunnelPid();
    bool ThreadRunning();
    size_t HistorySize() const { return m_history.size(); }
    int HistoryLimit() const { return m_nHistoryLimit; }
    // The traffic text as sent (with its NUL).
    std::string BuildTrafficJson() const;
    static std::string ZeroTrafficJson();

private:
    struct Point {
        uint64_t down;
        uint64_t up;
    };
    enum class EarlyEnd { kNone, kSpawnFailed, kNotAuthorized, kQuiet, kOther };

    void OnThread() override;
    bool StartThreadLocked();
    void SendStatus(bool bConnected);
    void HandleEarlyEnd();

    VpnControlEnv m_env;
    std::unique_ptr<IVpnTunnelStarter> m_starter;

    // Shared with the control thread under the lock.
    std::string m_strRequest;
    uint64_t m_nRequestSeq = 0;  // bumped by every stored request
    int64_t m_llRequestTime = 0;
    bool m_bThread = false;
    bool m_bRepairPending = false;
    bool m_bRepairRun = false;  // the running tunnel is a repair tunnel
    int m_nTunnelPid = -1;      // the running tunnel, -1 when none
    bool m_bElevating = false;  // started through pkexec, no 146 yet
    bool m_bHandedOver = false;
    bool m_bReady = false;  // the running tunnel reported 146
    bool m_bKillLogged = false;
    bool m_bElevationKilled = false;
    int64_t m_llStartTime = 0;
    int m_nLastExit = 0;
    EarlyEnd m_earlyEnd = EarlyEnd::kNone;
    std::string m_strEarlyWhy;
    int m_nEarlyCode = 0;

    // Main thread only.
    int m_nState = 0;
    int m_nHistoryLimit = kVpnHistoryDefault;
    std::deque<Point> m_history;  // oldest first
    uint64_t m_nDownTotal = 0;
    uint64_t m_nUpTotal = 0;
};

// The real starter: as root the executable (VELMIO_TUNNEL_EXE for tests)
// with the tunnel switch in its folder; for a user pkexec (VELMIO_PKEXEC,
// else /usr/bin/pkexec) with the executable, the switch and the user's uid,
// runtime folder, product folder and machine id.
class CVpnProcessStarter : public IVpnTunnelStarter {
public:
    CVpnProcessStarter();
    ~CVpnProcessStarter() override;
    int Start(std::string* pWhy, bool* pbElevating) override;
    int Wait() override;
    int Kill() override;

    // The program and argv a start would use.
    static void BuildCommand(bool bRoot, std::string* pProgram, std::vector<std::string>* pArgs,
                             std::string* pCwd);

private:
    struct Impl;
    std::unique_ptr<Impl> m_p;
};

// Whether the product folder holds what a tunnel leaves while it runs, or
// the main table has a route of ours.
bool TunnelLeftoversRemain();
