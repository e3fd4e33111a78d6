// What the tunnel core drives: the run stage, the tunnel devices, the
// address table, the DNS relay's domain lists, the relay connection set, the
// disconnect, the process's loop, command window and completion engine, the
// commands to the main process, the region routes and the error log.
//
// The tunnel process wires the real pieces; tests record the calls. Every
// address is an IPv4 address in network byte order; 0 means "no address".
#pragma once

#include <cstdint>
#include <functional>

#include "kxLib/kxAddr.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxString.h"

class CQelTun;

class IVpnHost {
public:
    virtual ~IVpnHost() = default;

    // The process-wide run stage that a crash report prints.
    virtual void SetRunStage(int32_t nStage) = 0;

    // The device of the mode: the packet-filter device when bDrivertMode is
    // set (which also loads the whole forwarding table into the address
    // table), else the virtual adapter. Not owned by the caller.
    virtual CQelTun* TakeDevice(bool bDrivertMode) = 0;
    // Creates the DNS relay when needed and loads its domain lists.
    virtual void LoadDomainLists() = 0;
    // Keeps an address on the direct path (packet-filter mode).
    virtual void PinDirect(uint32_t ip) = 0;

    // A dotted IPv4 text or a host name to its first IPv4 address; 0 when it
    // does not resolve.
    virtual uint32_t ResolveHost(const char* host) { return HostToIp(host); }

    // The relay connection set: drop every connection and counter, then open
    // the login connection to the current login node.
    virtual void ResetConnectData() = 0;
    virtual void StartLogin() = 0;
    // Ends the tunnel (nonzero flag: log out of the relay first).
    virtual void DisConnect(int32_t flag) = 0;

    // Appends one line to "error_log.log" beside the executable.
    virtual void WriteErrorLog(const CKxStringW& line) { WriteLogFileW(line.c_str(), u"error_log.log"); }
    // Ends the tunnel process's message loop.
    virtual void QuitLoop() = 0;

    // ---- the process around the core (nothing by default)

    // Sends a command to the main process; true when it answered 8088.
    virtual bool SendToMain(int32_t nCmd, const void* pData, int32_t nLength) { return false; }
    // Posts the end of the loop (3044) to the process's loop; false once the
    // loop is gone.
    virtual bool PostQuit() { return false; }
    // The main process's id (of its command endpoint); -1 when unknown.
    virtual int MainPid() { return -1; }
    // The completion engine of the process (3 workers), made and destroyed.
    virtual void CreateEngine() {}
    virtual void DestroyEngine() {}
    // The tunnel's command window and its 250 ms timer; false when it cannot
    // be made.
    virtual bool CreateCmdWindow() { return true; }
    virtual void DestroyCmdWindow() {}
    // Runs the process's loop until its end; fnTimer on every tick of the
    // 250 ms timer.
    virtual void RunLoop(const std::function<void()>& fnTimer) {}
    // The home-region routes of the smart mode, written after the login and
    // deleted at shutdown.
    virtual void WriteChinaRoute() {}
    virtual void DeleteChinaRoute() {}
    // The capture of the system's DNS queries (adapter mode), started once
    // with the tunnel address, and stopped after the device is closed.
    virtual void StartDnsCapture(uint32_t nIp) {}
    virtual void StopDnsCapture() {}
    // The DNS relay's periodic expiry (every 15th tick once logged in).
    virtual void OnDnsExpiry() {}
    // The machine's resolver and IPv6 settings put back (the last step of
    // the shutdown).
    virtual void ResetDnsSettings() {}
    // One line of the core's shutdown, in order.
    virtual void ShutdownLog(const char* pszLine) { KXLOG("%s", pszLine); }
};
