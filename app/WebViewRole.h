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

// The role lives in the module "velmio-gui.so" beside the executable (the
// window toolkit and the web engine start threads as soon as they are
// loaded, and the tunnel role must block its signals before any thread
// runs). The module's entry point, C linkage:
//   int VelmioWebViewRole(int argc, char** argv)  (argv after the switch)
inline constexpr char kWebViewModule[] = "velmio-gui.so";
inline constexpr char kWebViewEntry[] = "VelmioWebViewRole";

// Runs the role; args are the command line after the switch. The exit code:
// 0, or 1 when there is no display to show the page on or the module cannot
// be loaded.
int RunWebViewRole(const std::vector<std::string>& args);
