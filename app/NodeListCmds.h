// The node-list fetch in the main process: command 116 starts one fetch
// thread unless one still runs; the list goes to the web view as 134.
#pragma once

#include "service/NodeListFetch.h"

inline constexpr int kCmdStartNodeListFetch = 116;

// Points the process's fetches at CMainHideWnd::SendToWeb and fills slot 116.
void InstallNodeListCommands();

// The handler of 116: while the process's fetch thread runs, nothing;
// otherwise the ended thread is let go and a new one runs thread_get_nodes.
// True when a thread was started.
bool StartNodeListFetch();

// Waits up to ms for the process's fetch thread to end; true when none runs.
bool WaitNodeListFetch(uint32_t ms);
