// A tunnel host for tests: records every call the tunnel core makes and
// resolves host names from a table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tunnel/VpnHost.h"
#include "tunnel/VpnMain.h"

class CRecordingHost : public IVpnHost {
public:
    void SetRunStage(int32_t nStage) override { vtStages.push_back(nStage); }
    CQelTun* TakeDevice(bool bDrivertMode) override;
    void LoadDomainLists() override { vtCalls.push_back("domains"); }
    void PinDirect(uint32_t ip) override;
    // Dotted IPv4 texts resolve to themselves, names through mapHosts.
    uint32_t ResolveHost(const char* host) override;
    void ResetConnectData() override { vtCalls.push_back("reset"); }
    void StartLogin() override;
    void DisConnect(int32_t flag) override { vtCalls.push_back("disconnect " + std::to_string(flag)); }
    void WriteErrorLog(const CKxStringW& line) override;
    void QuitLoop() override { vtCalls.push_back("quit"); }

    std::vector<int32_t> vtStages;
    std::vector<std::string> vtCalls;       // in call order
    std::vector<std::string> vtPinned;      // dotted addresses
    std::vector<std::string> vtErrorLines;  // UTF-8 of each line
    std::map<std::string, uint32_t> mapHosts;
    std::function<void()> fnOnStartLogin;
};

// Address in network byte order of a dotted text; 0 when it is not one.
uint32_t TestIp(const char* dotted);
std::string TestDotted(uint32_t ip);
std::string U8(const CKxStringA& s);
