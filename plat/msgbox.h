// Message boxes of the main process and the tool modes.
//
// Until the dialogs are built here a box is one line on standard error. When
// VELMIO_MESSAGE_LOG names a file, the box is appended there instead as
// "caption\ttext\n" (tests read what would have been shown).
#pragma once

#include <string>

namespace plat {

enum class MsgIcon { kNone, kInfo, kError };

// Shows text with caption; returns once the box is gone.
void MessageBox(const std::string& text, const std::string& caption, MsgIcon icon);

}  // namespace plat
