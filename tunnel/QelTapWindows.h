// The adapter-mode tunnel device: a tun device (IFF_TUN | IFF_NO_PI) in
// point-to-point form. The device thread finds the tun facility, installs it
// once when it is missing, opens a device, gives it the tunnel's address
// ("ip addr add LOCAL peer PEER"), MTU and link state, turns IPv6 off on it,
// moves the default route onto it, and runs the read loop; the writer thread
// writes the relays' packets into it.
//
// The device is not persistent: it vanishes with its descriptor, and its
// addresses and routes with it, also when the process is killed.
//
// Reads go into 8192-byte pool buffers at position kTunHeadRoom, at most
// 8172 bytes, so that kTunTailRoom bytes stay free behind the packet. A
// readable device is drained up to 64 packets in a row; the reader's
// OnProcessTun runs once after each drain and after each quiet read wait.
//
// What the device asks of the system goes through ITapSystem (the real one:
// plat's tun calls), and every route, address and link change through the
// route code's table (CqelRoute::GetInstance()->Table()), so tests run the
// whole device over the fake tun and the in-memory table.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kxLib/kxString.h"
#include "tunnel/QelTun.h"

inline constexpr int32_t kTapReadWaitMs = 3000;
inline constexpr int kTapReadBatch = 64;
inline constexpr int kTapBufferSize = 8192;
// The most a read takes: the buffer less the room on both sides.
inline constexpr int kTapReadMax = kTapBufferSize - kTunHeadRoom - kTunTailRoom;
inline constexpr int kTapDefaultMtu = 1500;
inline constexpr int kTapMinMtu = 576;
inline constexpr int kTapMaxMtu = kTapReadMax;
inline constexpr char kTapDefaultName[] = "velmio0";
// The kernel picks the first free number.
inline constexpr char kTapNamePattern[] = "velmio%d";
// A writer that finds the device full waits up to this many times this long.
inline constexpr int kTapWriteWaits = 5;
inline constexpr int kTapWriteWaitMs = 1000;
// The pause after a driver installation, and before a device that failed is
// opened again.
inline constexpr uint32_t kTapInstallPauseMs = 100;
inline constexpr uint32_t kTapReopenPauseMs = 100;
// How long CloseTun waits for each thread.
inline constexpr uint32_t kTapJoinMs = 2000;

// Where the device is looked for and how it is set up: VELMIO_TUN_PATH,
// VELMIO_TUN_NAME and VELMIO_TUN_MTU when set.
struct TapSettings {
    std::string strNodePath = "/dev/net/tun";
    std::string strName = kTapDefaultName;
    int nMtu = kTapDefaultMtu;

    static TapSettings FromEnv();
};

// What the device needs of the system.
class ITapSystem {
public:
    virtual ~ITapSystem() = default;
    // 0 for the tun facility's node, -ENOENT when missing, -ENODEV else.
    virtual int NodeState(const std::string& strPath) = 0;
    virtual int MakeNode(const std::string& strPath) = 0;
    virtual bool HasNetAdmin() = 0;
    // Opens a device (non-blocking): its descriptor and name. 0 or -errno.
    virtual int Open(const std::string& strPath, const std::string& strName, std::string* pName,
                     int* pFd) = 0;
    virtual void Close(int fd) = 0;
    // The interface index of a name, 0 when there is none.
    virtual int LinkIndex(const std::string& strName) = 0;
    virtual int LinkMtu(const std::string& strName) = 0;
    virtual int DisableIpv6(const std::string& strName) = 0;
    virtual std::string KernelRelease() = 0;
};

// The system's: plat/tun.h and plat/route.h.
ITapSystem& SystemTap();

// Where an installation is recorded: "crate_tun.txt" and "log.txt" beside
// the executable unless a test says otherwise.
struct TapInstallLog {
    CKxStringW strCreateLog;  // empty: GetExeDirPath("crate_tun.txt")
    CKxStringW strLogPlace;   // empty: WriteLogFileW's default
};

// The full path of a system program: the first of /usr/sbin/, /usr/bin/,
// /sbin/ and /bin/ (or of the folders in VELMIO_SYSTEM_PROGRAM_DIRS,
// separated by ":") that holds it as an executable; the first folder's path
// when none does.
CKxStringW SystemProgramPath(const char16_t* pszName);

// Installs the tun facility: makes the node when it is missing, then runs
// "modprobe tun", appending its output, the time, the program and its exit
// code to the installation log and one line to "log.txt". The exit code
// (0 when it could not be read).
int InstallTapDriver(ITapSystem& system, const std::string& strNodePath, const TapInstallLog& log = {});

class CKxDebugStack;

class CQelTapWindows : public CQelTun {
public:
    explicit CQelTapWindows(const TapSettings& settings = TapSettings::FromEnv(),
                            ITapSystem* pSystem = nullptr);
    ~CQelTapWindows() override;

    void OnWriteTun() override;
    // Sets the stop flag, wakes both threads and joins them; the device
    // thread sets the link down and closes the device as it ends.
    void CloseTun() override;
    void OnClient() override;
    void OnIpChange() override {}
    // Stores the addresses; on an open device the new address goes in
    // before the old one leaves, and once routed, the device's routes are
    // put back for the new peer.
    void SetIpConfig(uint32_t nLocal, uint32_t nPeer) override;
    // Stores the servers and hands them to the DNS hook when one is set.
    void SetDhcpDNS(uint32_t nDns1, uint32_t nDns2) override;

    // The device could not be opened: called once, then the device thread
    // ends (the tunnel core reports 148).
    void SetOpenErrorReport(std::function<void()> fn) { m_fnOpenError = std::move(fn); }
    // Makes DNS servers the system's resolvers (the adapter DNS settings).
    void SetDnsHook(std::function<void(uint32_t, uint32_t)> fn) { m_fnDns = std::move(fn); }
    void SetInstallLog(const TapInstallLog& log) { m_installLog = log; }
    void SetReadWaitMs(int32_t n) { m_nReadWaitMs = n; }
    // The function-trace stack that the writer's waits for room go on (null:
    // the process's). Set it before Start.
    void SetTraceStack(CKxDebugStack* p) { m_pTrace = p; }

    // The position in the candidate list of the device opened, or -1.
    int OpenTun(uint32_t nLocal, uint32_t nPeer, uint32_t nDns1, uint32_t nDns2);
    // "major.minor " of the kernel's release.
    CKxStringW GetTapVersion();
    // The device's MTU, 0 when it cannot be read.
    int GetTapMTU();
    // Nothing to do: the address is set directly.
    bool SetDhcpMasq(uint32_t nIp, uint32_t nServer);
    // The link up or down (down drops its routes).
    bool SetMediaStatus(bool bConnected);
    // A tun device has no neighbour table: true.
    bool FlushIpNetTable() { return true; }
    // The read loop; 0 when it ended on the stop, else the error.
    int OnReadTun();

    // The candidate devices: the configured name, then the kernel's choice;
    // none when the tun facility is missing. Their count.
    int FindTapAdapter();
    // Each candidate's name to itself. Their count.
    int ReadConnectionNames();
    // 0: no such interface; 1: it holds no IPv4 address but ours; 2: it holds
    // others.
    int GetDhcpState(int32_t nIndex);
    // Removes the interface's IPv4 addresses, then sleeps nMs.
    void SetAdapterDhcp(const CKxStringW& strName, uint32_t nMs);

    const std::vector<CKxStringW>& GetAdapterList() const { return m_vtAdapterGuid; }
    int32_t GetAdapterIndex() const { return m_nIndex.load(); }
    std::string GetIfName();
    int GetOpenCount() const { return m_nOpenCount.load(); }

private:
    // The address onto the open device, then the other addresses off it.
    bool ApplyIpConfig(uint32_t nLocal, uint32_t nPeer);
    // The device's routes for the current addresses.
    void AddTunRoutes();
    void ReportOpenError();
    // Waits nMs unless the stop comes first (true then).
    bool PauseUnlessStopped(uint32_t nMs);
    void CloseDevice();

    TapSettings m_settings;
    ITapSystem* m_pSystem;
    std::vector<CKxStringW> m_vtAdapterGuid;
    std::map<CKxStringW, CKxStringW> m_mapConnName;
    // The descriptor and its name; changed by the device thread under
    // m_lockDevice, which the writer holds while it writes a batch.
    std::mutex m_lockDevice;
    std::atomic<int> m_nDevice{-1};
    std::string m_strIfName;
    std::atomic<int32_t> m_nIndex{-1};
    // Address and route changes: the device thread against SetIpConfig.
    std::mutex m_lockConfig;
    bool m_bRouted = false;  // this device's routes are in
    int m_nWake = -1;        // the stop's wake-up
    std::atomic<int> m_nOpenCount{0};
    TapInstallLog m_installLog;
    std::function<void()> m_fnOpenError;
    std::function<void(uint32_t, uint32_t)> m_fnDns;
    CKxDebugStack* m_pTrace = nullptr;
};
