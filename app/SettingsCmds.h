// The settings' side of the command channel: the main process's handlers of
// 118 (the page's new user id) and 115 (a language the web view saved), and
// the web view's way of sending 115 when the page saves "langs".
#pragma once

#include <functional>

#include "service/ProcConfig.h"

// Commands of the settings.
inline constexpr int kCmdSetDefaultLang = PROC_CONFIG_CMD_LANG;
inline constexpr int kCmdSetUserId = 118;

// Fills the main process's table: 118 runs SaveSettingU on the data; 115
// makes the language the hello default and this process's cached "langs",
// then calls reconnectDb (the node connections' reconnect of their database
// node; none: nothing more).
void InstallSettingsCommands(std::function<void()> reconnectDb);

// Lets the process's CProcConfig send 115 through CHideWnd::SendToMain (the
// web-view process, once its window exists).
void ConnectProcConfigToMain();
