// Message boxes of the main process and the tool modes.
//
// When VELMIO_MESSAGE_LOG names a file, the box is appended there as
// "caption\ttext\n" (tests read what would have been shown). Otherwise, once
// the GUI toolkit has opened a display (plat/gui.h), it is a dialog with the
// caption as its title; without one it is a line on standard error.
#pragma once

#include <string>

namespace plat {

enum class MsgIcon { kNone, kInfo, kError };

// Shows text with caption. A dialog shown from inside the toolkit's loop (a
// command handler, a timer) returns at once and goes when answered; anywhere
// else the call returns once the box is gone.
void MessageBox(const std::string& text, const std::string& caption, MsgIcon icon);

// The toolkit's dialog, set by GuiInit.
using GuiMessageBoxFn = void (*)(const std::string& text, const std::string& caption, MsgIcon icon);
void SetGuiMessageBox(GuiMessageBoxFn fn);

}  // namespace plat
