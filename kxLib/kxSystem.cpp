// System helpers.
#include "kxLib/kxSystem.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "kxLib/kxConstants.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxText.h"
#include "plat/file.h"
#include "plat/paths.h"
#include "plat/platform.h"
#include "plat/socket.h"

int64_t g_llStartTimeValue = NowMs();
int64_t g_llProcessStartMs = g_llStartTimeValue;

namespace {

std::string ToUtf8(const CKxStringW& s) {
    CKxStringA a = KxWideToUtf8(s.c_str(), s.GetLength());
    return std::string(a.c_str(), static_cast<size_t>(a.GetLength()));
}

CKxStringW FromUtf8(const std::string& s) {
    return KxUtf8ToWide(s.c_str(), static_cast<int>(s.size()));
}

// A trailing ".exe" (any case) removed: the name the Windows form of a
// program carries.
CKxStringW WithoutExeSuffix(const CKxStringW& name) {
    int n = name.GetLength();
    if (n > 4 && name.Right(4).CompareNoCase(u".exe") == 0) return name.Left(n - 4);
    return name;
}

// The data folder of the user: $XDG_DATA_HOME when it is absolute, else
// ~/.local/share; no trailing "/".
std::string DataHome() {
    std::string xdg = plat::GetEnv("XDG_DATA_HOME");
    while (xdg.size() > 1 && xdg.back() == '/') xdg.pop_back();
    if (xdg.size() > 1 && xdg[0] == '/') return xdg;  // "/" itself is not taken
    std::string home;
    if (plat::HomeDir(&home) != 0) return std::string();
    while (!home.empty() && home.back() == '/') home.pop_back();
    return home + "/.local/share";
}

std::mutex g_launcherLock;
KxShellLauncher g_launcher;

std::mutex g_hostLock;
std::string g_strHomePageHost = kx::kHomePageHost;

bool SpawnDetached(const std::vector<std::string>& argv) {
    plat::Process p;
    int rc = plat::SpawnProcess(argv[0], argv, nullptr, &p);
    if (rc != 0) {
        KXLOG("start of %s failed: %s", argv[0].c_str(), strerror(-rc));
        return false;
    }
    plat::ReleaseProcess(&p);  // reaped when it ends
    return true;
}

}  // namespace

// ---- paths and folders ----------------------------------------------------

const CKxStringW& ExePath() {
    static const CKxStringW s_path = [] {
        std::string path;
        if (plat::ExePath(&path) != 0) return CKxStringW();
        return FromUtf8(path);
    }();
    return s_path;
}

const CKxStringW& GetExeDir() {
    static const CKxStringW s_dir = [] {
        const CKxStringW& path = ExePath();
        int slash = path.ReverseFind(u'/');
        return slash < 0 ? CKxStringW() : path.Left(slash + 1);
    }();
    return s_dir;
}

CKxStringW GetExeDirPath(const char16_t* pszName) {
    return GetExeDir() + (pszName ? pszName : u"");
}

CKxStringW GetPathFileName(const CKxStringW& path, bool bKeepExt) {
    int slash = path.ReverseFind(u'/');
    CKxStringW name = slash < 0 ? path : path.Right(path.GetLength() - slash - 1);
    if (!bKeepExt) {
        int dot = name.ReverseFind(u'.');
        if (dot >= 0) name = name.Left(dot);
    }
    return name;
}

CKxStringW GetSpecialFolderPath(int nCsidl) {
    std::string dir;
    switch (nCsidl) {
        case KX_CSIDL_APPDATA:
        case KX_CSIDL_LOCAL_APPDATA:
        case KX_CSIDL_COMMON_APPDATA:
            dir = DataHome();
            break;
        default:
            return CKxStringW();
    }
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    if (dir.empty()) return CKxStringW();  // never the file-system root
    return FromUtf8(dir + "/");
}

CKxStringW GetProgramDataDir(const char16_t* pszSub) {
    CKxStringW sub(pszSub);
    CKxStringW dir;
    std::string home = plat::GetEnv("VELMIO_HOME");
    if (sub == u"velmio" && !home.empty()) {
        dir = FromUtf8(home);
    } else {
        CKxStringW base = GetSpecialFolderPath(KX_CSIDL_COMMON_APPDATA);
        if (base.IsEmpty()) return CKxStringW();
        dir = base + sub;
    }
    return AddPathBackslash(dir, true);
}

CKxStringW AddPathBackslash(const CKxStringW& path, bool bCreate) {
    CKxStringW dir = path;
    if (dir.IsEmpty() || dir[dir.GetLength() - 1] != u'/') dir.AppendChar(u'/');
    if (bCreate) CreateDirectoryTree(dir);
    return dir;
}

bool CreateDir(const CKxStringW& path) {
    return plat::MakeDir(ToUtf8(path).c_str(), 0755) == 0;
}

int CreateDirectoryTree(const CKxStringW& path) {
    if (IsDirectory(path) || CreateDir(path)) return 1;
    for (int i = 1; i < path.GetLength(); ++i) {
        if (path[i] != u'/') continue;
        CKxStringW prefix = path.Left(i + 1);
        if (!IsDirectory(prefix)) CreateDir(prefix);
    }
    return IsDirectory(path) || CreateDir(path) ? 1 : 0;
}

bool IsDirectory(const CKxStringW& path) {
    plat::PathInfo info;
    return plat::StatPath(ToUtf8(path).c_str(), &info) == 0 && info.isDir;
}

bool FileExists(const CKxStringW& path) {
    plat::PathInfo info;
    return plat::StatPath(ToUtf8(path).c_str(), &info) == 0;
}

// ---- processes ------------------------------------------------------------

bool StartProcess(const CKxStringW& exe, const std::vector<CKxStringW>& args, const CKxStringW& folder,
                  bool /*show*/, plat::Process* pProcess) {
    std::string program = ToUtf8(exe);
    std::vector<std::string> argv{program};
    for (const CKxStringW& a : args) argv.push_back(ToUtf8(a));
    std::string cwd = ToUtf8(folder);
    int rc = plat::SpawnProcess(program, argv, cwd.c_str(), pProcess);
    if (rc != 0) {
        errno = -rc;  // for GetLastErrorText
        KXLOG("start of %s failed: %s", program.c_str(), strerror(-rc));
        return false;
    }
    return true;
}

int CProcessHandle::Start(const CKxStringW& exe, const std::vector<CKxStringW>& args,
                          const CKxStringW& folder, bool show) {
    Close();
    return StartProcess(exe, args, folder, show, &m_hProcess) ? 1 : 0;
}

CProcessHandle* WebViewProcess() {
    static CProcessHandle* s_pWebView = new CProcessHandle();  // never freed
    return s_pWebView;
}

int StartWebViewProcess(const CKxStringW& extra) {
    CProcessHandle* pWebView = WebViewProcess();
    std::vector<CKxStringW> args{CKxStringW(kx::kWebViewSwitch), Int64ToStringW(g_llStartTimeValue)};
    if (!extra.IsEmpty()) args.push_back(extra);
    if (pWebView->IsRunning()) pWebView->WaitOrTerminate(1, 0);
    // Tests start a stand-in of the page's window instead.
    const std::string over = plat::GetEnv("VELMIO_WEBVIEW_EXE");
    const CKxStringW exe = over.empty() ? ExePath() : KxUtf8ToWide(over.c_str());
    return pWebView->Start(exe, args, GetExeDir(), true);
}

std::vector<int> FindProcessesByName(const char16_t* pszExeName, const char* procRoot) {
    std::vector<int> found;
    std::string self;
    if (plat::ExePath(&self) != 0) return found;
    static const std::string kDeleted = " (deleted)";
    // A copy started before an update still runs the replaced file.
    auto stripDeleted = [](std::string& exe) {
        if (exe.size() > kDeleted.size() &&
            exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
            exe.resize(exe.size() - kDeleted.size());
    };
    stripDeleted(self);
    CKxStringW wanted = WithoutExeSuffix(CKxStringW(pszExeName));
    if (wanted.IsEmpty() ||
        wanted.CompareNoCase(WithoutExeSuffix(GetPathFileName(FromUtf8(self), true)).c_str()) != 0)
        return found;
    std::vector<int> pids;
    if (plat::ListProcessIds(procRoot, &pids) != 0) return found;
    int me = plat::CurrentPid();
    uint32_t uid = plat::CurrentUid();
    for (int pid : pids) {
        if (pid == me) continue;
        std::string exe;
        if (plat::ProcessExePath(procRoot, pid, &exe) != 0) continue;
        stripDeleted(exe);
        if (exe != self) continue;
        uint32_t owner;
        if (plat::ProcessUid(procRoot, pid, &owner) != 0 || owner != uid) continue;
        found.push_back(pid);
    }
    return found;
}

// ---- other ----------------------------------------------------------------

CKxStringW GetLastErrorText() {
    int e = errno;
    char buf[256];
    const char* msg = strerror_r(e, buf, sizeof buf);  // the GNU form
    CKxStringW text;
    text.Format(u"Last Error is:%d  - ", e);
    text += KxUtf8ToWide(msg);
    return text;
}

void SetShellOpenLauncher(KxShellLauncher launcher) {
    std::lock_guard<std::mutex> guard(g_launcherLock);
    g_launcher = std::move(launcher);
}

bool ShellOpen(const CKxStringW& file, const CKxStringW& params, const CKxStringW& /*folder*/,
               bool /*show*/) {
    std::string url = ToUtf8(file);
    bool web = (url.size() > 7 && strncasecmp(url.c_str(), "http://", 7) == 0) ||
               (url.size() > 8 && strncasecmp(url.c_str(), "https://", 8) == 0);
    bool plain = true;
    for (unsigned char c : url) plain = plain && c > 0x20 && c != 0x7f;
    if (!web || !plain || !params.IsEmpty()) {
        KXLOG("shell open refused: %s", url.c_str());
        return false;
    }
    std::vector<std::string> argv{"xdg-open", url};
    KxShellLauncher launcher;
    {
        std::lock_guard<std::mutex> guard(g_launcherLock);
        launcher = g_launcher;
    }
    return launcher ? launcher(argv) : SpawnDetached(argv);
}

int GetProcessorCount() {
    return plat::ProcessorCount();
}

void SetHomePageHost(const char* pszHost) {
    std::lock_guard<std::mutex> guard(g_hostLock);
    g_strHomePageHost = pszHost ? pszHost : "";
}

uint32_t OpenHomePageThread(void* /*pParam*/) {
    std::string host;
    {
        std::lock_guard<std::mutex> guard(g_hostLock);
        host = g_strHomePageHost;
    }
    uint32_t addr = 0;
    if (host.empty() || plat::ResolveIPv4(host.c_str(), &addr) != 0) return 0;
    if (addr == htonl(INADDR_LOOPBACK) || addr == 0 || addr == INADDR_NONE) return 0;
    ShellOpen(KxUtf8ToWide(("http://" + host).c_str()), CKxStringW(), CKxStringW(), true);
    return 0;
}
