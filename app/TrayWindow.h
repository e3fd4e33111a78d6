// The tray's window of the main process: the endpoint "window_velmio_name"
// in the runtime folder, on the command channel's wire, where the numbers
// are window messages. A second main process posts 1902 there (show the
// interface); the window posts it to the main loop and answers 8088. Other
// messages are answered and dropped. The window's end removes the tray icon
// (CTaskIcon, TaskIcon.h), which the state changes below drive.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "app/HideWnd.h"
#include "plat/endpoint.h"
#include "plat/loop.h"

inline constexpr char kTrayWindowName[] = "window_velmio_name";
// Show the user interface (to the main loop: 123 to the web view).
inline constexpr uint32_t kMsgShowUi = 1902;
// How long a second main process waits for the window's answer.
inline constexpr int kTrayPostAnswerMs = 1000;

class CTrayWindow : private plat::StreamServer::Events {
public:
    CTrayWindow() = default;
    ~CTrayWindow() override { Destroy(); }
    // Listens in folder and posts 1902 to pLoop (not owned). 0 or -errno.
    int Create(const std::string& folder, plat::Loop* pLoop);
    void Destroy();

private:
    void OnData(uint64_t id, const uint8_t* data, size_t n) override;
    void OnClosed(uint64_t id) override;

    plat::StreamServer m_server;
    plat::Loop* m_pLoop = nullptr;
    std::string m_strPath;
    std::map<uint64_t, CHideWndReader> m_mapReaders;  // the server's thread only
};

// Posts message nMsg to the tray window in folder: 1 when it answered 8088
// within kTrayPostAnswerMs.
int PostToTrayWindow(const std::string& folder, uint32_t nMsg);

// The tray's state. Connecting may be set from any thread (it is posted to
// the main loop when one is given); the others run on the first thread.
void TraySetLoop(plat::Loop* pLoop);
void TraySetConnecting();
void TraySetConnected();
void TraySetDisconnected();
// The loop message of a connecting state posted from another thread.
inline constexpr uint32_t kMsgTrayConnecting = 3101;
void TrayShowConnecting();
