// The recording tunnel host of the tunnel tests.
#include "tunnel/tests/vpn_test_util.h"

#include <cstdio>
#include <cstring>

CQelTun* CRecordingHost::TakeDevice(bool bDrivertMode) {
    vtCalls.push_back(bDrivertMode ? "device filter" : "device adapter");
    return pDevice;
}

void CRecordingHost::PinDirect(uint32_t ip) {
    vtCalls.push_back("pin " + TestDotted(ip));
    vtPinned.push_back(TestDotted(ip));
}

uint32_t CRecordingHost::ResolveHost(const char* host) {
    if (uint32_t ip = TestIp(host)) return ip;
    auto it = mapHosts.find(host);
    return it == mapHosts.end() ? 0 : it->second;
}

void CRecordingHost::StartLogin() {
    vtCalls.push_back("login");
    if (fnOnStartLogin) fnOnStartLogin();
}

void CRecordingHost::WriteErrorLog(const CKxStringW& line) {
    vtCalls.push_back("error log");
    vtErrorLines.push_back(KxWideToUtf8(line.c_str()).c_str());
}

bool CRecordingHost::SendToMain(int32_t nCmd, const void* pData, int32_t nLength) {
    std::lock_guard<std::mutex> lock(m_procLock);
    m_vtSent.emplace_back(nCmd, std::string(static_cast<const char*>(pData), pData ? nLength : 0));
    m_vtProcess.push_back("send " + std::to_string(nCmd));
    return bMainAnswers;
}

bool CRecordingHost::PostQuit() {
    Note("post quit");
    return bLoopAlive;
}

bool CRecordingHost::CreateCmdWindow() {
    Note("window");
    return bWindowMade;
}

void CRecordingHost::Note(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_procLock);
    m_vtProcess.push_back(line);
}

std::vector<std::string> CRecordingHost::Process() {
    std::lock_guard<std::mutex> lock(m_procLock);
    return m_vtProcess;
}

std::vector<std::pair<int32_t, std::string>> CRecordingHost::Sent() {
    std::lock_guard<std::mutex> lock(m_procLock);
    return m_vtSent;
}

std::vector<int32_t> CRecordingHost::Stages() {
    std::lock_guard<std::mutex> lock(m_procLock);
    return vtStages;
}

void CRecordingHost::ClearProcess() {
    std::lock_guard<std::mutex> lock(m_procLock);
    m_vtProcess.clear();
    m_vtSent.clear();
    vtStages.clear();
}

std::string CRecordingHost::TestDottedIp(uint32_t ip) {
    return TestDotted(ip);
}

uint32_t TestIp(const char* dotted) {
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(dotted, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
        d > 255)
        return 0;
    const unsigned char bytes[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                    static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
    uint32_t ip;
    std::memcpy(&ip, bytes, 4);
    return ip;
}

std::string TestDotted(uint32_t ip) {
    const auto* b = reinterpret_cast<const unsigned char*>(&ip);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

std::string U8(const CKxStringA& s) {
    return s.c_str();
}
