// System helpers: the executable's path and folder, the product folder,
// folder trees, starting and finding processes, the text of the last error,
// opening web addresses, the processor count and the home-page thread.
//
// Folder paths handed out here end in "/". The product folder is
// $VELMIO_HOME when set, else $XDG_DATA_HOME/velmio/ (by default
// ~/.local/share/velmio/). Text is UTF-16 here and UTF-8 on disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kxLib/kxString.h"
#include "kxLib/kxThread.h"
#include "plat/process.h"

// Special folders GetSpecialFolderPath knows; every other one is empty.
constexpr int KX_CSIDL_APPDATA = 26;
constexpr int KX_CSIDL_LOCAL_APPDATA = 28;
constexpr int KX_CSIDL_COMMON_APPDATA = 35;

// The main process's start time in ms (NowMs at static initialisation); the
// web-view process replaces it with the value on its command line.
extern int64_t g_llStartTimeValue;
// This process's own start (NowMs at static initialisation), which crash
// reports count from in every role.
extern int64_t g_llProcessStartMs;

// ---- paths and folders ----

// Full path of the running executable; cached at first use.
const CKxStringW& ExePath();
// The executable's folder with its trailing "/"; cached.
const CKxStringW& GetExeDir();
// GetExeDir() + name.
CKxStringW GetExeDirPath(const char16_t* pszName);
// The part after the last "/" (the whole path when there is none); cut at
// the last "." of that part unless bKeepExt.
CKxStringW GetPathFileName(const CKxStringW& path, bool bKeepExt);
// The folder of a special folder id with a trailing "/"; empty for an
// unknown id or when no folder can be found, never the file-system root.
CKxStringW GetSpecialFolderPath(int nCsidl);
// The product folder when pszSub is the product word "velmio" (created with
// every missing level); otherwise the common data folder + pszSub + "/".
// Empty when no folder can be found.
CKxStringW GetProgramDataDir(const char16_t* pszSub);
// path with a trailing "/"; with bCreate the folder tree is created.
CKxStringW AddPathBackslash(const CKxStringW& path, bool bCreate);
// mkdir of one level; true when it was created.
bool CreateDir(const CKxStringW& path);
// Creates every missing level; 1 when the folder exists at the end.
int CreateDirectoryTree(const CKxStringW& path);
bool IsDirectory(const CKxStringW& path);
bool FileExists(const CKxStringW& path);

// ---- processes ----

// Starts exe with args (each one argument; no shell ever) in folder (empty:
// the current one) into *pProcess; true when it started. show is accepted for
// the callers' sake: no process here has a window.
bool StartProcess(const CKxStringW& exe, const std::vector<CKxStringW>& args, const CKxStringW& folder,
                  bool show, plat::Process* pProcess);

// (Re)starts the web-view child: the executable itself with the web-view
// switch, g_llStartTimeValue and, when not empty, the extra argument, in the
// executable's folder. A child still running from an earlier call is ended
// first. 1 when it started.
// VELMIO_WEBVIEW_EXE, when set, is started instead of the executable.
int StartWebViewProcess(const CKxStringW& extra);
// The handle of the web-view child StartWebViewProcess started.
CProcessHandle* WebViewProcess();

// Ids of the other running copies of this program: processes whose
// executable is our own (also when it was replaced on disk meanwhile) and
// whose user is ours, never this process, and only when pszExeName names our
// executable (compared ignoring case and a trailing ".exe"). procRoot is the
// /proc to read (tests give another).
std::vector<int> FindProcessesByName(const char16_t* pszExeName, const char* procRoot = "/proc");

// ---- other ----

// "Last Error is:%d  - " and the system's text for the last error (errno).
CKxStringW GetLastErrorText();

// Starts argv (argv[0] the program) without waiting for it; true when it
// started. Replaced in tests.
using KxShellLauncher = std::function<bool(const std::vector<std::string>& argv)>;
void SetShellOpenLauncher(KxShellLauncher launcher);

// Opens an http:// or https:// address in the user's browser (xdg-open, the
// address as its one argument). Anything else, parameters, and addresses with
// blanks or control characters are refused (false). folder and show are
// accepted for the callers' sake.
bool ShellOpen(const CKxStringW& file, const CKxStringW& params, const CKxStringW& folder, bool show);

int GetProcessorCount();

// Host of the product's home page (kx::kHomePageHost unless set).
void SetHomePageHost(const char* pszHost);
// Thread routine: resolves the home-page host and, unless it resolves to
// 127.0.0.1, 0 or 255.255.255.255 (or not at all), opens "http://" + host
// with ShellOpen. Returns 0.
uint32_t OpenHomePageThread(void* pParam);
