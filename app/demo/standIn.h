// A stand-in main process for the tunnel's tests and demo, on loopback and
// in a runtime folder of its own: the main command window "pipewkeimauiuu",
// a record of every command the tunnel sends it, the connect request
// answered to 146 as 138, and a UDP log viewer that takes the tunnel's log
// lines (the tunnel is pointed at it through VELMIO_LOG_PORT).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/HideWnd.h"
#include "plat/loop.h"
#include "plat/process.h"

// Takes log records on 127.0.0.1 (a port of its own): answers hellos and
// keeps each line's message (the text before its two tabs).
class CLogViewer {
public:
    ~CLogViewer() { Stop(); }
    bool Start();
    void Stop();
    uint16_t Port() const { return m_nPort; }
    std::vector<std::string> Lines();
    // Waits up to ms for a line holding text; true when one came.
    bool WaitLine(const std::string& text, int ms);
    // Every line as it comes, on the viewer's thread.
    std::function<void(const std::string&)> fnLine;

private:
    void Run();
    int m_fd = -1;
    int m_fdWake = -1;
    uint16_t m_nPort = 0;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<std::string> m_vtLines;
};

struct StandInCmd {
    int32_t nCmd = 0;
    std::string strData;
};

class CStandInMain {
public:
    ~CStandInMain() { Stop(); }

    // A fresh runtime base under parent (its "velmio/" folder holds the
    // endpoints), the main window in it and its loop on a thread.
    bool Start(const std::string& parent);
    void Stop();
    const std::string& Base() const { return m_strBase; }

    // The request answered to 146 as 138 (with its NUL); empty: no answer.
    void SetRequest(const std::string& request);
    // Starts exe in the tunnel role (extra arguments after the switch) with
    // this runtime base and the viewer's port.
    // The tunnel gets a real device (only inside a namespace of its own)
    // and these "NAME=value" entries on top of its environment.
    void UseRealDevice(bool b) { m_bRealDevice = b; }
    void AddTunnelEnv(const std::string& entry) { m_vtEnv.push_back(entry); }
    // The tunnel is started through this program and its arguments
    // ("ip netns exec NAME"); empty: directly.
    void SetTunnelPrefix(std::vector<std::string> prefix) { m_vtPrefix = std::move(prefix); }
    bool SpawnTunnel(const std::string& exe, uint16_t nLogPort, plat::Process* pOut,
                     const std::vector<std::string>& extra = {});
    // To the tunnel's window: 1 when it answered 8088.
    int SendToTunnel(int32_t nCmd, const void* pData, int32_t nLength);

    std::vector<StandInCmd> Cmds();
    int Count(int32_t nCmd);
    // Waits up to ms until n commands of that number have come; the n-th
    // into *pOut.
    bool WaitCmd(int32_t nCmd, int ms, int n = 1, StandInCmd* pOut = nullptr);
    // Every command as it comes (and what was answered), on the loop thread.
    std::function<void(const std::string&)> fnSay;
    // fn gets every command once it is recorded, on the loop thread.
    void SetOnCmd(std::function<void(int32_t nCmd, const std::string& data)> fn);

private:
    void OnCmd(int32_t nCmd, CKxMemBuffer* pData);

    std::string m_strBase;
    bool m_bRealDevice = false;
    std::vector<std::string> m_vtEnv;
    std::vector<std::string> m_vtPrefix;
    plat::Loop m_loop;
    CHideWndBase m_wnd;
    CHideWndPeer m_tunnel{kChannelTunnel};
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<StandInCmd> m_vtCmds;
    std::string m_strRequest;
    std::function<void(int32_t nCmd, const std::string& data)> m_fnOnCmd;
};

// The traffic record of 147: down total, up total, down and up averages.
struct TrafficFigures {
    uint64_t llDown = 0, llUp = 0, llAvgDown = 0, llAvgUp = 0;
};
bool ReadTraffic(const std::string& data, TrafficFigures* out);
