// A tunnel host for tests: records every call the tunnel core makes and
// resolves host names from a table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tunnel/VpnHost.h"
#include "tunnel/VpnMain.h"

class CRecordingHost : public IVpnHost {
public:
    void SetRunStage(int32_t nStage) override {
        std::lock_guard<std::mutex> lock(m_procLock);
        vtStages.push_back(nStage);
    }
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

    // The process side, from any thread: each call as a line in Process(),
    // commands to the main process in Sent().
    bool SendToMain(int32_t nCmd, const void* pData, int32_t nLength) override;
    bool PostQuit() override;
    int MainPid() override { return nMainPid; }
    void CreateEngine() override { Note("engine"); }
    void DestroyEngine() override { Note("engine destroyed"); }
    bool CreateCmdWindow() override;
    void DestroyCmdWindow() override { Note("window destroyed"); }
    void WriteChinaRoute() override { Note("region routes"); }
    void DeleteChinaRoute() override { Note("region routes deleted"); }
    void StartDnsCapture(uint32_t nIp) override { Note("dns capture " + TestDottedIp(nIp)); }
    void StopDnsCapture() override { Note("dns capture stopped"); }
    void OnDnsExpiry() override { Note("dns expiry"); }
    void ResetDnsSettings() override { Note("dns settings reset"); }
    void ShutdownLog(const char* pszLine) override { Note(std::string("log ") + pszLine); }
    void Note(const std::string& line);

    std::vector<std::string> Process();
    std::vector<std::pair<int32_t, std::string>> Sent();
    std::vector<int32_t> Stages();
    void ClearProcess();

    // What SendToMain and PostQuit answer, the main's pid, and whether the
    // command window can be made.
    bool bMainAnswers = false;
    bool bLoopAlive = true;
    bool bWindowMade = true;
    int nMainPid = -1;
    // The device TakeDevice hands out (null: none).
    CQelTun* pDevice = nullptr;

    std::vector<int32_t> vtStages;
    std::vector<std::string> vtCalls;       // in call order
    std::vector<std::string> vtPinned;      // dotted addresses
    std::vector<std::string> vtErrorLines;  // UTF-8 of each line
    std::map<std::string, uint32_t> mapHosts;
    std::function<void()> fnOnStartLogin;

private:
    static std::string TestDottedIp(uint32_t ip);
    std::mutex m_procLock;
    std::vector<std::string> m_vtProcess;
    std::vector<std::pair<int32_t, std::string>> m_vtSent;
};

// Address in network byte order of a dotted text; 0 when it is not one.
uint32_t TestIp(const char* dotted);
std::string TestDotted(uint32_t ip);
std::string U8(const CKxStringA& s);
