// The page's window: one top-level window holding a web view that shows the
// page's own site, its files answered by the owner, and the page's JsCall
// answered on this (the first) thread. The toolkit's loop is in plat/gui.h.
//
// The site is the origin "https://<host>". The main document is given as
// bytes with its address; every other request of the site reaches
// WebViewEvents::onResource (the web process's extension turns them into
// requests of a secure scheme of our own, answered with the file's type and
// the origin allowed for CORS). Local storage is kept in <storage>ls/ and
// cookies in the SQLite file <storage>ck2.
//
// JsCall is bound in the main frame only, and only while it shows the
// origin: frames of other sites, and a main frame sent elsewhere, get none.
// A call blocks the page until its handler returns: a handler may hold a
// modal dialog, but must never wait for the page (run scripts with
// RunScript, which never waits).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plat/gui.h"
#include "plat/linux/gui/jscall_wire.h"

namespace plat {

using JsArg = jscall::Arg;
using JsAnswer = jscall::Answer;

struct WebViewConfig {
    std::string strOrigin;         // "https://" + host
    std::string strStorageDir;     // the product folder, with its trailing "/"
    std::string strExtensionDir;   // folder of the web process's extension
    std::string strRuntimeFolder;  // where the JsCall endpoint goes (empty: the runtime folder)
    std::string strTitle = "Velmio";
    std::string strIconPath;  // window icon; none when empty or missing
    int nX = 0, nY = 0, nWidth = 770, nHeight = 524;
    bool bDeveloperExtras = false;  // the inspector and the context menu
};

struct WebViewEvents {
    // A JsCall of the page: its arguments as sent (at most ten).
    std::function<JsAnswer(const std::vector<JsArg>& args)> onJsCall;
    // A request of the site (its https:// address): true with the body and
    // type of the file; false answers an empty text/html.
    std::function<bool(const std::string& url, std::string* body, std::string* mime)> onResource;
    // A main-frame navigation to the site (a reload, a link) was stopped;
    // the owner loads the page again.
    std::function<void(const std::string& url)> onNavigation;
    // The page asked for a new window; none is made.
    std::function<void(const std::string& url)> onNewWindow;
    std::function<void()> onLoadFinished;
    std::function<void(const std::string& url)> onLoadFailed;
    // The window was destroyed.
    std::function<void()> onDestroyed;
    // The web process ended (it crashed or was killed).
    std::function<void()> onWebProcessGone;
};

struct WindowState {
    bool bVisible = false;
    bool bIconified = false;
    bool bActive = false;  // holds the keyboard focus
    bool bKeepAbove = false;
};

struct WindowRect {
    int x = 0, y = 0, w = 0, h = 0;
};

class WebView {
public:
    // Makes the hidden window and view. Null when it cannot (no display, no
    // JsCall endpoint); *pErr then says why.
    static std::unique_ptr<WebView> Create(const WebViewConfig& config, WebViewEvents events,
                                           std::string* pErr);
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // Shows data as the document at address. An address equal to the one
    // shown up to its "#" is loaded fresh (through about:blank), never as a
    // jump inside the same document.
    void LoadBytes(const std::string& data, const std::string& mime, const std::string& address);
    // Runs a script in the page without waiting for it; scripts run in call order.
    void RunScript(const std::string& script);
    // Asks the page for [scrollWidth, scrollHeight] of its document; done
    // gets them, or 0, 0 when the page could not tell. Never called after
    // the view is gone.
    void MeasureContent(std::function<void(int w, int h)> done);

    void SetTitle(const std::string& title);
    void Show();
    void Hide();
    void Iconify();
    void Deiconify();
    // Raises the window and gives it the keyboard focus.
    void Present();
    // Keeps the window above the others and never gives it the focus on showing.
    void SetKeepAboveNoFocus();
    WindowState GetState() const;
    void Move(int x, int y);
    void Resize(int w, int h);
    WindowRect GetRect() const;
    double GetZoom() const;
    void ShowInspector();

    // Modal boxes owned by the window: true when Yes was pressed.
    bool AskYesNo(const std::string& text);
    // A warning with an OK button, titled when title is not empty.
    void ShowWarning(const std::string& text, const std::string& title = "");
    // Answers an open modal box with No (its loop ends).
    void CloseDialogs();

    struct Impl;

private:
    explicit WebView(std::unique_ptr<Impl> p);
    std::unique_ptr<Impl> m_p;
};

}  // namespace plat
