// The main process's tray icon.
//
// CKxShell_NotifyIcon is a general icon with eight operations (remove, left
// click, double click, popup menu, menu filling, menu command, timer, exit);
// the icon's mouse events reach it as the callback message 9122 with the
// mouse message (513 left down, 515 left double click, 516 right down).
// CTaskIcon is the client's icon: it tells the connection state (not
// connected: grey; connecting: six amber frames with a dot going round, one
// every 120 ms on timer 101; connected: green), sends the web view 123 on a
// click and 121 on a double click, and offers the menu
//   3 connect/disconnect (125 to the web view)
//   2 hide/show          (121 to the web view)
//   1 quit               (remove the icon, 133 to the web view, 140 to the
//                         tunnel, end the loop)
// and, while Ctrl, Alt and Shift are held, the distribution channel (5, does
// nothing). When the web view does not take 125 or 121, a new one is started.
//
// Texts: menu items 3, 2, 1 and the tips -1 (connected), -2 (connecting),
// -3 (not connected); the page replaces any of them with command 117 ("id:text").
// A tip is cut to 127 UTF-16 units, never inside a surrogate pair.
//
// Everything runs on the main process's first thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "kxLib/kxString.h"
#include "plat/tray.h"

inline constexpr uint32_t kTrayCallbackMsg = 9122;
inline constexpr uint32_t kWmDestroy = 2;
inline constexpr uint32_t kWmTimer = 275;
inline constexpr uint32_t kWmLButtonDown = 513;
inline constexpr uint32_t kWmLButtonDblClk = 515;
inline constexpr uint32_t kWmRButtonDown = 516;
inline constexpr uint32_t kTrayAnimTimer = 101;
inline constexpr int kTrayAnimMs = 120;
inline constexpr int kTrayFrameCount = 6;
inline constexpr int kTrayMaxTip = 127;  // UTF-16 units

inline constexpr int kTrayItemConnect = 3;
inline constexpr int kTrayItemShowHide = 2;
inline constexpr int kTrayItemQuit = 1;
inline constexpr int kTrayItemChannel = 5;
inline constexpr int kTrayItemReload = 190;  // no item carries it
inline constexpr int kTrayTipConnected = -1;
inline constexpr int kTrayTipConnecting = -2;
inline constexpr int kTrayTipDisconnected = -3;

// Commands the icon sends.
inline constexpr int32_t kCmdTrayWebToggle = 121;
inline constexpr int32_t kCmdTrayWebReload = 122;
inline constexpr int32_t kCmdTrayWebShow = 123;
inline constexpr int32_t kCmdTrayWebConnect = 125;
inline constexpr int32_t kCmdTrayWebQuit = 133;
inline constexpr int32_t kCmdTrayTunnelQuit = 140;

// The images of the icon resources: 209 not connected, 128 connected,
// 201 + k the k-th frame of the animation.
plat::TrayImage TrayResourceImage(int nResource);

// tip cut to kTrayMaxTip UTF-16 units; one fewer when the cut would split a
// surrogate pair.
CKxStringW TrayCutTip(const CKxStringW& tip);

class CKxShell_NotifyIcon {
public:
    CKxShell_NotifyIcon() = default;
    virtual ~CKxShell_NotifyIcon();
    CKxShell_NotifyIcon(const CKxShell_NotifyIcon&) = delete;
    CKxShell_NotifyIcon& operator=(const CKxShell_NotifyIcon&) = delete;

    // Removes the icon when there is one.
    virtual void DeleteIcon();
    virtual void OnLButtonDown() {}
    virtual void OnLButtonDblClk() {}
    // Fills a menu and shows it at the pointer; nMods: the keys held
    // (plat::kTrayMod*) at the click.
    virtual void ShowPopupMenu(uint32_t nMods);
    virtual void FillMenu(std::vector<plat::TrayMenuItem>& menu, uint32_t nMods);
    virtual void OnMenuCommand(int nId);
    virtual void OnTimer(uintptr_t) {}
    virtual void Exit();

    // Adds the icon when there is none; false when it cannot be added (no
    // display), and then nothing later changes or removes anything.
    bool AddIcon(uint32_t nCallbackMsg, const plat::TrayImage& icon, const CKxStringW& tip);
    // Changes the image, and the tip when given; only while there is an icon.
    void ModifyIcon(const plat::TrayImage& icon, const CKxStringW* pTip);
    bool HasIcon() const { return m_pOwner != nullptr; }

    // The window messages of the icon: the callback message with the mouse
    // message in nLParam (result 1), WM_DESTROY (the icon goes) and
    // WM_TIMER (OnTimer with nWParam). 0 for the rest.
    int OnWndMsg(uint32_t nMsg, uintptr_t nWParam, uintptr_t nLParam);

protected:
    uint32_t m_nCallbackMsg = 0;
    std::unique_ptr<plat::TrayIcon> m_pOwner;
    uint32_t m_nClickMods = 0;  // of the click being handled
};

// What the client's icon reaches outside itself.
struct TaskIconEnv {
    // A command without data; true when the receiver took it (8088).
    std::function<bool(int32_t nCmd)> sendToWeb;
    std::function<bool(int32_t nCmd)> sendToTunnel;
    std::function<void()> startWebView;
    std::function<CKxStringA()> getChannel;
    // Ends the main loop.
    std::function<void()> postQuit;
    std::function<void(uint32_t nId, int nMs)> setTimer;
    std::function<void(uint32_t nId)> killTimer;
};

class CTaskIcon : public CKxShell_NotifyIcon {
public:
    // The process's icon: made on first use, destroyed at exit.
    static CTaskIcon* GetInstance();

    CTaskIcon() = default;
    void SetEnv(TaskIconEnv env) { m_env = std::move(env); }

    // Sets the six texts and the frames and adds the not-connected icon with
    // tip. 1; the icon may still be missing (no display: logged).
    int CreateTrayWindow(const CKxStringW& tip);

    void TraySetConnecting();
    void TraySetConnected();
    void TraySetDisconnected();
    // Command 117: "id:text", the id in decimal (no digits: 0), the text
    // UTF-8 (no ":": empty). Used the next time a menu is filled or a state
    // tip is taken.
    void SetTaskText(const char* pszText);

    void OnLButtonDown() override;
    void OnLButtonDblClk() override;
    void FillMenu(std::vector<plat::TrayMenuItem>& menu, uint32_t nMods) override;
    void OnMenuCommand(int nId) override;
    void OnTimer(uintptr_t nId) override;
    void Exit() override;

    CKxStringW GetText(int nId) const;
    const std::map<int32_t, CKxStringW>& Texts() const { return m_mapTexts; }
    int FrameIndex() const { return m_nFrameIndex; }

private:
    void SendToWebOrStart(int32_t nCmd);

    TaskIconEnv m_env;
    int m_nFrameIndex = 0;
    std::vector<plat::TrayImage> m_vtFrames;
    CKxStringW m_strCurTip;
    plat::TrayImage m_connected;
    plat::TrayImage m_notConnected;
    std::map<int32_t, CKxStringW> m_mapTexts;
};
