// Test double of plat/webview.h: a view without a display that records what
// its owner asks of it, keeps a window state and rectangle that follow those
// calls, answers dialogs and measurements from a script, and lets the test
// raise the view's events (a JsCall included). GuiRun runs the queued idle
// calls and the watched descriptors until GuiQuit, or until 10 s pass with
// nothing to run. Everything runs on the test's thread.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "plat/webview.h"

namespace plat::fake {

struct FakeWebView {
    WebViewConfig cfg;
    WebViewEvents ev;
    // One line per call: "LoadBytes <address>", "RunScript <script>", "Show",
    // "Hide", "Iconify", "Deiconify", "Present", "Move x y", "Resize w h",
    // "KeepAbove", "Title <t>", "Inspector", "YesNo <t>", "Warning [<title>] <t>",
    // "CloseDialogs", "Measure".
    std::vector<std::string> calls;
    WindowState state;
    WindowRect rect;
    std::string strData, strMime, strAddress;  // of the last LoadBytes
    std::deque<bool> yesNo;                    // answers of AskYesNo, then false
    int nMeasureW = 400, nMeasureH = 300;      // what MeasureContent reports
    double dZoom = 1.0;                        // what GetZoom reports
    bool bDestroyed = false;

    // Calls recorded since the last TakeCalls.
    std::vector<std::string> TakeCalls();
};

// The view made last (null before any), alive until it is destroyed.
FakeWebView* LastWebView();
void SetScreenSize(int w, int h);
// Whether GuiQuit was called since GuiRun last started.
bool GuiQuitCalled();
// Runs the queued idle calls (those they queue too) without GuiRun.
void RunIdle();

}  // namespace plat::fake
