// Helpers of the window's tests and benchmark: a display server of the
// test's own (Xvfb -displayfd, openbox on request) and a web-view process
// (webview_probe) in its own product and runtime folders, driven through its
// stdin and read through its stdout.
#pragma once

#include <sys/types.h>

#include <deque>
#include <string>
#include <vector>

#include "tests/tools/respack_build.h"

namespace velmio_gui {

// The page's host in these tests: *.localhost never leaves the machine.
inline constexpr const char* kHost = "uihost.localhost";

bool HaveProgram(const char* name);

// Starts argv (found on PATH) with the env entries added, stdin and stdout
// on pipes when asked; the child's pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* pIn, int* pOut);

class Display {
public:
    // Starts Xvfb with a 1280 x 800 x 24 screen; Name() is empty when it did not start.
    Display();
    ~Display();
    const std::string& Name() const { return m_strName; }
    void StartWindowManager();

private:
    pid_t m_pid = -1;
    pid_t m_nWm = -1;
    std::string m_strName;
};

class ViewProcess {
public:
    // folder (ending in "/") gets home/, run/ and bin/; bin/xdg-open writes
    // what it is given to folder + "opened".
    explicit ViewProcess(const std::string& folder);
    ~ViewProcess() { Stop(); }

    // The page's files, read by the view as the stored pack.
    void UsePage(const ResPackFiles& files);
    // Starts webview_probe on the display, watching mainPid (-1: none), with a tip parameter when given.
    bool Start(const std::string& display, int mainPid = -1, const std::string& tip = "");
    // Closes its stdin (the view ends), then makes sure it has gone.
    void Stop();
    bool Send(const std::string& line);
    // The next output line that starts with prefix; empty after ms without
    // one. Lines passed over stay for a later call; all are in Seen().
    std::string WaitLine(const std::string& prefix, int ms = 20000);
    // True when it exited within ms (status in *pStatus).
    bool WaitExit(int ms, int* pStatus);
    pid_t Pid() const { return m_nPid; }
    const std::vector<std::string>& Seen() const { return m_vtSeen; }

private:
    std::string m_strFolder;
    pid_t m_nPid = -1;
    int m_nIn = -1, m_nOut = -1;
    std::string m_strBuffered;
    std::vector<std::string> m_vtSeen;
    std::deque<std::string> m_vtSkipped;
};

}  // namespace velmio_gui
