// The page's API in a real web-view process: a stand-in main process, the
// API page (tests/page/app.html as the index, app.js beside it) in a pack of
// its own, and `velmio` started in its web-view role on a given display.
// The page reports through server requests (command 100), which are read
// back here; the rig answers and raises events through the web view's
// command window.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/demo/standIn.h"

// A request of command 100: the API name (sent twice) and its pairs.
struct PageRequest {
    std::string strApi;
    std::map<std::string, std::string> pairs;
};
// False unless the payload is exactly the name twice and whole pairs.
bool ParsePageRequest(const std::string& data, PageRequest* pOut);
// A byte-buffer string and a little-endian u32, as the node connection writes them.
std::string PageStr(const std::string& s);
std::string PageU32(uint32_t v);

class CPageRig {
public:
    ~CPageRig() { Stop(); }

    // folder (ending in "/") gets the stand-in's runtime base, home/, bin/
    // (an xdg-open that appends its argument to folder + "opened") and cfg/
    // (the user's configuration folder). srcDir: the source tree. Without
    // bStandIn no stand-in main is started (the real one is).
    bool Setup(const std::string& folder, const std::string& srcDir, bool bStandIn = true);
    CStandInMain& Main() { return m_main; }
    const std::string& Folder() const { return m_strFolder; }

    // Starts exe in the web-view role on display; its pid, or -1.
    pid_t StartView(const std::string& exe, const std::string& display);
    // Waits up to ms for the view to exit; its status into *pStatus.
    bool WaitViewExit(int ms, int* pStatus);
    // Kills the view if it still runs.
    void KillView();
    pid_t ViewPid() const { return m_nView; }

    // The next request of api not taken yet (up to ms); false when none came.
    bool WaitRequest(const std::string& api, int ms, PageRequest* pOut);
    // A command with its payload to the web view: 1 when it took it.
    int SendToWeb(int32_t nCmd, const std::string& payload);
    // An answer of the page's "control" request: call is a JSON array
    // [name, args...]; the page makes that JsCall and reports "control_done".
    bool Control(const std::string& call, int ms, PageRequest* pDone);
    // "<cmd> <data>" of each command the stand-in got, data printable.
    std::vector<std::string> CommandLines();

    void Stop();

private:
    std::string m_strFolder;
    CStandInMain m_main;
    bool m_bStarted = false;
    pid_t m_nView = -1;
    size_t m_nTaken = 0;
    std::map<size_t, bool> m_taken;
    std::unique_ptr<CHideWndPeer> m_pWeb;
};
