// What the tunnel core drives while it reads a connect request and chooses
// relay nodes: the run stage, the tunnel devices, the address table, the DNS
// relay's domain lists, the relay connection set, the disconnect, the process
// loop and the error log.
//
// The tunnel process wires the real pieces; tests record the calls. Every
// address is an IPv4 address in network byte order; 0 means "no address".
#pragma once

#include <cstdint>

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
};
