// CProcJs: the page's JsCall names in the web-view process, its requests to
// the service (through the main process and its node connections) and the
// callbacks that the main process's answers and events run in the page.
//
// A call's first argument names one of 42 names, compared byte for byte in
// table order. A text argument is the UTF-8 text of the value, an integer
// its 32-bit value; an argument the page left out, undefined or null reads
// as "" and 0. Calls that go to the main process are sent as a command with
// a text (the text and one NUL), no data, or a little-endian i32; whether
// the main process took it is not looked at.
//
// Every text the main process hands over for the page (an answer's JSON, a
// node list, a status text) is re-written by JsonToScript before it becomes
// part of a script: a text that is not exactly one JSON value is dropped, so
// nothing the service or a relay sends can run as code in the page.
//
// Everything runs on the view's thread (the page's calls and the command
// queue alike); nothing here takes a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kxLib/kxString.h"
#include "plat/webview.h"

class CProcConfig;
class CWkeWebView;

// The commands of the page's calls and of the callbacks.
inline constexpr int kCmdPageDbAnswer = 119;
inline constexpr int kCmdPageStreamAnswer = 120;
inline constexpr int kCmdPageConnectDisconnect = 125;
inline constexpr int kCmdPageLinkStatus = 127;
inline constexpr int kCmdPageNodeDelay = 128;
inline constexpr int kCmdPageShaFileStatus = 129;
inline constexpr int kCmdPageDbStatus = 130;
inline constexpr int kCmdPageDownUp = 131;
inline constexpr int kCmdPageHttpDown = 134;
inline constexpr int kCmdPageTunOpenError = 135;
inline constexpr int kCmdPageCurrentNode = 136;
inline constexpr int kCmdPageNetworkChange = 137;
// The tag of the 16-byte node records of 128 and 130.
inline constexpr uint32_t kPageNodeRecordTag = 0x87654321u;

class CProcJs {
public:
    // The process's ways out: set once by the role (tests set their own).
    struct Env {
        // Sends a command with data to the main process (CHideWnd::SendToMain).
        std::function<int(int32_t nCmd, const void* pData, int32_t nLength)> sendToMain;
        // Runs a script in the page (CWkeWebView::RunJs).
        std::function<void(const std::string& script)> runJs;
        // The view, for the window's calls; null: they do nothing.
        CWkeWebView* pView = nullptr;
        // Starts the tip view (StartWebViewProcess).
        std::function<int(const CKxStringW& extra)> startWebView;
        std::function<int64_t()> nowMs;  // null: NowMs
        CKxStringW strExeDir;            // empty: GetExeDir()
        CProcConfig* pConfig = nullptr;  // null: CProcConfig::GetInstance()
    };
    static void SetEnv(Env env);

    // The page's JsCall.
    static plat::JsAnswer OnJs(const std::vector<plat::JsArg>& args);

    // SendDataToServer: "Json Err" for a request that is not a JSON object
    // with members, else the integer 0 after command 100 was sent.
    static plat::JsAnswer OnSendDataToServer(const std::string& request);
    // CancelSendDataToServer: the callback goes, then command 101.
    static plat::JsAnswer OnCancelSendDataToServer(const std::string& apiName);

    // The commands from the main process, with their payload.
    static void OnDbAnswer(const void* pData, int nLength);           // 119
    static void OnRecvFromServerBuf(const void* pData, int nLength);  // 120
    static void OnLinkStatus(const void* pData, int nLength);         // 127
    static void OnNodeDelay(const void* pData, int nLength);          // 128
    static void OnNodeBbStatu(const void* pData, int nLength);        // 130
    // 125, 129, 131 and 134-137: the page's fixed callbacks.
    static void OnPageCommand(int nCmd, const void* pData, int nLength);

    // The callback table (API name to the page's function name).
    static const std::map<std::string, std::string>& Callbacks();
    static void ClearCallbacks();
};

// The command table of the web-view process: 119, 120, 125, 127-131 and
// 134-137 reach CProcJs.
void InstallPageCommands();

// The request payload of command 100 for a JSON request: API name twice,
// then (name, text) per other member in byte order of the names. False for
// a request that is not a JSON object with members. The member texts: a
// string's bytes, an integer "%d" / "%u" (beyond 32 bits "%lf"), a real
// "%lf" in the C locale, true "1", false "0", anything else "".
bool BuildServerRequest(const std::string& request, std::string* pPayload, std::string* pApiName,
                        std::string* pCallback, std::string* pLogList);

// Autostart: the desktop entry "velmio.desktop" in the user's autostart
// folder ($XDG_CONFIG_HOME/autostart/, else ~/.config/autostart/) starts
// exePath at login. 1 on success, 0 otherwise.
CKxStringA AutostartFilePath();
int SetAutoStart(const CKxStringA& exePath);
int DelAutoStart();
// exePath as one argument of the entry's Exec line.
std::string DesktopExecQuote(const std::string& exePath);
