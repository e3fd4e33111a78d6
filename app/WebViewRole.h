// The web-view role of the executable: the process that shows the page.
//
// Command line: "/zoqpewnrtyvxmbcuagl5ua" <start ms> [tip]. The start time is
// the main process's (taken when longer than 3 characters); a tip parameter
// (Base64, taken when longer than 4 characters) makes a tip view, which has
// no command window. The process runs as the user and needs a display.
#pragma once

#include <string>
#include <vector>

// The switch of the web-view role.
inline constexpr char kWebViewSwitchA[] = "/zoqpewnrtyvxmbcuagl5ua";

// Runs the role; args are the command line after the switch. The exit code:
// 0, or 1 when there is no display to show the page on.
int RunWebViewRole(const std::vector<std::string>& args);
