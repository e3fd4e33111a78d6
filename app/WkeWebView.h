// CWkeWebView: the web-view process. It shows the page's site from the
// resource pack in one frameless window, passes the page's JsCall to its
// handler, shows, hides and activates the window on the main process's
// commands and ends when the main process ends.
//
// Two forms: the main view (it has the command window "pipewkeiuiuu" and
// reports 102, 103, 107 and 99 to the main process) and a tip view, started
// by the page, which shows the site at an address carrying the tip
// parameter, stays above other windows without taking the focus, and has no
// command window.
//
// Everything but the watcher thread runs on the process's first thread: the
// process's event loop is dispatched inside the toolkit's loop. The watcher
// waits for the main process to end and then posts 3044, which ends the loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/WkeResPack.h"
#include "kxLib/kxString.h"
#include "kxLib/kxThread.h"
#include "plat/loop.h"
#include "plat/webview.h"

// Message that ends the view's loop (the main process is gone).
inline constexpr uint32_t WKE_MSG_MAIN_ENDED = 3044;

class CWkeWebView : public CKxThreadEx {
public:
    // What the process hands the view: its form, its folders and its ways to
    // the main process (the command channel, wired by the role).
    struct Setup {
        bool bTip = false;
        std::string strTipParam;       // the tip parameter, Base64
        CKxStringW strIniPath;         // the product folder's config.ini
        CKxStringW strExeDir;          // with its trailing "/"
        CKxStringW strProductDir;      // with its trailing "/"
        std::string strHost;           // the page's host
        std::string strRuntimeFolder;  // empty: the user's runtime folder
        // The page's JsCall; null answers undefined.
        std::function<plat::JsAnswer(const std::vector<plat::JsArg>&)> onJsCall;
        // Sends a command without data to the main process; true when delivered.
        std::function<bool(int nCmd)> sendToMain;
        // The main process's id (from its command window), or -1.
        std::function<int()> getMainPid;
        // Makes the view's command window on the view's loop (main view
        // only); false when it could not.
        std::function<bool(plat::Loop* pLoop)> createCommandWindow;
        // Messages of the loop other than 3044 (the channel's 11015).
        std::function<void(uint32_t nMsg, uintptr_t nParam)> onLoopMessage;
        std::function<void(int nStage)> setRunStage;
        std::function<int64_t()> nowMs;  // null: the system clock
    };

    // The process's instance; the first call constructs it from *pSetup.
    static CWkeWebView* GetInstance(const Setup* pSetup = nullptr);

    // Steps of start-up: the command window, the pack, the watcher thread.
    explicit CWkeWebView(Setup setup);
    ~CWkeWebView() override;

    // Creates the hidden window and its view, then loads the page. 1, or 0
    // when there is no display.
    int CreateView();
    // Loads the page address (the page's index file at the origin).
    void LoadPage();
    // Runs a UTF-8 script in the page without waiting for it.
    void RunJs(const std::string& script);
    // 123: restores or shows the window and gives it the focus; reports 102.
    void ShowAndActivate();
    // Hides the window; reports 103.
    void HideWindow();
    // 121: hides a window that is visible and not minimised, else ShowAndActivate.
    void ToggleShow();
    // Minimises the window.
    void MiniSize();
    // Ends the loop (the page's CloseWindow, command 133); an open dialog is
    // answered No first.
    void CloseWindow();
    // Runs the loop until it ends, then stops the watcher and, in the main
    // view, reports 99.
    void runMessageLoop();
    // A command of the channel for this process: 121, 122 and 123.
    void OnCommand(int nCmd);

    plat::WebView* GetView() const { return m_pView.get(); }
    plat::Loop& GetLoop() { return m_loop; }
    const CWkeResPack& GetPack() const { return m_pack; }
    const std::string& GetOrigin() const { return m_strOrigin; }
    // The page address with the tip suffix.
    std::string GetPageAddress() const;

protected:
    void OnThread() override;

private:
    void Stage(int n);
    int64_t Now() const;
    void OnLoadFinished();
    void OnLoadFailed(const std::string& url);
    void OnNewWindow(const std::string& url);
    void OnWebProcessGone();
    bool OnResource(const std::string& url, std::string* body, std::string* mime);
    void OnLoopMessage(uint32_t nMsg, uintptr_t nParam);
    void EndLoop();

    Setup m_setup;
    CWkeResPack m_pack;
    std::unique_ptr<plat::WebView> m_pView;
    std::string m_strOrigin;
    plat::Loop m_loop;
    unsigned m_nLoopWatch = 0;
    int m_nWakeFd = -1;
    std::atomic<bool> m_bWatcherStarted{false};
    int64_t m_llLastWebProcessGone = 0;
    bool m_bWebProcessGoneOnce = false;
    bool m_bLoopEnded = false;
};

// The tip suffix of the page address: the Base64 text decoded, with every
// byte outside 0x21-0x7E percent-encoded, so the address stays at the origin.
std::string TipSuffix(const std::string& base64);
