// The GUI toolkit's process-wide loop (GTK 3), run on the first thread; the
// process's own event loop runs inside it. Only the main and web-view roles
// (and the box of "/ddns") open a display; every other role never calls here.
#pragma once

#include <functional>

#include "plat/loop.h"

namespace plat {

// Opens the display once, before any window or tray icon: 0, or -ENXIO
// without a display. With bX11Only only the X11 backend is tried (the tray
// icon lives in an X11 tray; XWayland serves it on Wayland). The toolkit
// sets the user's locale; numbers are printed in the C locale all the same.
// From then on message boxes (plat/msgbox.h) are dialogs.
int GuiInit(bool bX11Only = false);
// GuiRun runs the toolkit's loop until GuiQuit.
void GuiRun();
void GuiQuit();
// fn runs once on the loop, soon.
void GuiIdle(std::function<void()> fn);
// fn runs on the loop whenever fd is readable, until GuiUnwatch.
unsigned GuiWatchFd(int fd, std::function<void()> fn);
void GuiUnwatch(unsigned id);
// fn runs on the loop every ms milliseconds while it returns true.
unsigned GuiTimer(int ms, std::function<bool()> fn);
// The primary monitor's size in logical pixels; 0, 0 without a display.
void GuiScreenSize(int* w, int* h);

// Runs loop inside the toolkit's loop: everything due on loop is handed to
// fn as soon as it is due (nothing waits), until loop ends (Quit); then the
// toolkit's loop ends too. Messages posted before the call are handed over
// first.
void GuiRunLoop(Loop* pLoop, const Loop::Handler& fn);

}  // namespace plat
