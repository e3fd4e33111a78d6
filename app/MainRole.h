// The main process of the executable, and its tool modes.
//
// The main process keeps one instance per runtime folder (the lock
// "Aieorjslflidekjfldskjfldskhfljds"), removes the files a failed delete
// left (".rreemm"), puts back what an earlier tunnel left, ends the other
// copies of its own instance, owns the command window, the tray's window and
// the tunnel control, starts the web-view child and, at its end, stops the
// tunnel and the web view in order before it sweeps what is left.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr char16_t kMainMutexName[] = u"Aieorjslflidekjfldskjfldskhfljds";
// The page's window asks the main process to end.
inline constexpr int32_t kCmdQuitMain = 99;
inline constexpr int32_t kCmdWebShow = 123;
inline constexpr int32_t kCmdWebQuit = 133;
// The page sets a text of the tray ("id:text").
inline constexpr int32_t kCmdTaskText = 117;
// How long the tunnel and the web view get to end by themselves at the end,
// then how long each other copy gets before it is killed.
inline constexpr int kMainEndWaitMs = 5000;
inline constexpr int kMainSweepWaitMs = 100;
inline constexpr size_t kCrashToolMaxBytes = 16u << 20;

// Runs the main process; 0, or 1 when it cannot use its runtime folder.
int RunMainRole();

// The tool modes; args are the arguments after the switch.
int RunDnsTool(const std::vector<std::string>& args);
int RunDdnsTool(const std::vector<std::string>& args);
int RunCrashTool(const std::vector<std::string>& args);

// "a.b.c.d:port" to an address; false for anything else.
bool ParseHostPort(const std::string& text, sockaddr_in* out);
// Bytes outside 0x21-0x7E as "\xNN": a peer's text must not drive a terminal.
std::string EscapeForTerminal(const std::string& text);

// Removes every regular file named "*.rreemm" under folder (recursively, no
// links followed, not leaving folder's file system). The count removed.
int RemoveLeftDeletes(const std::string& folder);

// Whether process pid (under procRoot) belongs to the instance of runtime
// folder `runtime`: its XDG_RUNTIME_DIR is xdg (both unset counts), or its
// command line names runtime after "--runtime-dir".
bool IsProcessOfInstance(const std::string& procRoot, int pid, const char* xdg, const std::string& runtime);
// The other copies of this program of this instance.
std::vector<int> FindInstanceCopies(const std::string& procRoot = "/proc");
