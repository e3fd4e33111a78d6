// The tunnel role of the executable: the process that carries the traffic.
//
// Command line: "/zoqpewnrtyvxmbcuagl5ub" [--for-uid UID] [--runtime-dir R]
// [--home H] [--machine-id M]. The tunnel needs
// network rights and runs as root; a root tunnel started for a user
// (--for-uid, which must match PKEXEC_UID or SUDO_UID when those are set)
// lives in that user's runtime folder, gives its command endpoint to that
// user and takes commands only from that user or root.
//
// The role makes the process's loop (SIGTERM and SIGINT end the tunnel as a
// disconnect does), the core (CVpnMain) with its command window and parent
// watch, the relay set, and the commands 138 (connect request), 139
// (disconnect) and 140 (quit); it runs the loop and shuts down in order.
// Before anything connects and again at the very end it deletes every route
// of our protocol, so that none outlives the tunnel, also after a crash of
// the one before.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxRef.h"
#include "plat/loop.h"
#include "tunnel/DnsTrans.h"
#include "tunnel/QelRoute.h"
#include "tunnel/QelTapWindows.h"
#include "tunnel/VpnHost.h"
#include "tunnel/VpnRelayCore.h"

class CVpnMain;
class CVpnConnectionS;

// "off" in this variable leaves the tunnel without a device (tests and demos
// that run outside a network namespace of their own).
inline constexpr char kTunDeviceEnv[] = "VELMIO_TUN_DEVICE";

// The switch of the tunnel role.
inline constexpr char kTunnelSwitch[] = "/zoqpewnrtyvxmbcuagl5ub";

// Runs the tunnel role; args are the command line after the switch. The
// process's exit code: 0, or 2 for a command line that cannot be served.
int RunTunnelRole(const std::vector<std::string>& args);

// Reads the role's arguments: the user served (plat::kNoUid when none).
// False, with the reason, for an argument not taken or a user that may not
// be served (not root and not ourselves; not the user pkexec or sudo names).
bool ParseTunnelArgs(const std::vector<std::string>& args, uint32_t nEuid, const char* pszPkexecUid,
                     const char* pszSudoUid, uint32_t* pnForUid, std::string* pWhy);

// How long a tunnel told to end may take before it puts back what it
// changed and ends itself.
inline constexpr int kTunnelOwnLimitMs = 5000;

// Reads "--runtime-dir R", "--home H" and "--machine-id M": R and H absolute
// folders that are no links and belong to nUid, R of mode 0700. The folders
// come back ending in "/" (empty when not given). False with the reason.
bool ParseTunnelFolders(const std::vector<std::string>& args, uint32_t nUid, std::string* pRuntime,
                        std::string* pHome, std::string* pMachineId, std::string* pWhy);

// The tunnel process's host of the core: the real loop, window, engine and
// relay set, the address table and the system routes. The devices are empty
// here and are added by overriding or filling these members.
class CTunnelProcessHost : public IVpnHost, public IVpnHostRoutes {
public:
    // pLoop is the process's loop (not owned); nOwnerUid the user the
    // command endpoint is given to (plat's kNoUid: none).
    CTunnelProcessHost(plat::Loop* pLoop, uint32_t nOwnerUid);
    void Attach(CVpnMain* pMain, CVpnConnectionS* pSet);

    void SetRunStage(int32_t nStage) override;
    // Also hands the mode to the route code; the packet-filter mode enters
    // the system's routes into the address table.
    CQelTun* TakeDevice(bool bDrivertMode) override;
    // Loads both domain lists into the buffers the DNS relay reads.
    void LoadDomainLists() override;
    // Pins the address to the direct path in the address table.
    void PinDirect(uint32_t ip) override;
    void ResetConnectData() override;
    void StartLogin() override;
    // Logout when flag, then 143 to the main process and the end of the loop.
    void DisConnect(int32_t flag) override;
    void QuitLoop() override;

    bool SendToMain(int32_t nCmd, const void* pData, int32_t nLength) override;
    bool PostQuit() override;
    int MainPid() override;
    void CreateEngine() override;
    void DestroyEngine() override;
    bool CreateCmdWindow() override;
    void DestroyCmdWindow() override;
    void RunLoop(const std::function<void()>& fnTimer) override;
    void ResetDnsSettings() override;
    // The capture of the system's DNS queries: the tunnel's replies reach
    // it through the DNS steps, which are set here when the smart mode has
    // not set them.
    void StartDnsCapture(uint32_t nIp) override;
    void StopDnsCapture() override;
    void OnDnsExpiry() override;

    // The home-region routes in the mode TakeDevice was given.
    void WriteChinaRoute() override;
    void DeleteChinaRoute() override;

    // The relay's host route (its definition; the route renewed).
    CKxAutoReleaseT<CKxRef> HoldHostRoute(uint32_t nIp) override;

    // The DNS relay's lists once LoadDomainLists has run.
    const CKxMemBuffer& BlackList() { return CDnsTrans::GetInstance()->BlackList(); }
    const CKxMemBuffer& WhiteList() { return CDnsTrans::GetInstance()->WhiteList(); }

private:
    plat::Loop* m_pLoop;
    uint32_t m_nOwnerUid;
    CVpnMain* m_pMain = nullptr;
    CVpnConnectionS* m_pSet = nullptr;
    CRelayHostRoutes m_hostRoutes;
    std::unique_ptr<CQelTapWindows> m_pTap;  // the adapter-mode device, made at the first TakeDevice
};
