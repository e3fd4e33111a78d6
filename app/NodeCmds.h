// The node connections' side of the command channel in the main process:
// handlers of 100, 101, 108 to 110, 150 and 151, and the manager's seams
// wired to the main window (the page), the system routes and the crash log.
#pragma once

inline constexpr int kCmdSendToNode = 100;
inline constexpr int kCmdCancelSendToNode = 101;
inline constexpr int kCmdStartNode = 108;
inline constexpr int kCmdSetDbNode = 109;
inline constexpr int kCmdFinishNode = 110;
inline constexpr int kCmdResolveHost = 150;
inline constexpr int kCmdCrashReport = 151;

// Wires the process's manager (page sender: CMainHideWnd::SendToWeb; host
// routes: CqelRoute::AddHostRoute; the posted logs' "os_version" and
// "machine": GetSysInfo's texts) and fills its slots of the table.
void InstallNodeCommands();

// The reconnect of the database node after a language change (115).
void ReconnectDbNode();
