// The web-view process: window, page, commands and the watch on the main process.
#include "app/WkeWebView.h"

#include "kxLib/kxCodec.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxSystem.h"
#include "kxLib/kxText.h"
#include "plat/fd.h"
#include "plat/process.h"
#include "plat/socket.h"

namespace {

// A second end of the web process within this time ends the view.
constexpr int64_t kWebProcessGoneWindowMs = 10000;

// The local development page, which falls back to the pack's page.
bool IsDevPage(const std::string& url) {
    // Compares the whole address, so another path or port on the local host does not count.
    return url == "http://127.0.0.1:8080/" || url == "http://localhost:8080/";
}

bool StartsWith(const std::string& s, const char* prefix) {
    // With start position 0, rfind tests only the beginning of s and does not search the rest.
    return s.rfind(prefix, 0) == 0;
}

}  // namespace

// Turns the Base64 tip into text for the address: bytes from 0x21 to 0x7E stay, others become %XX.
// "YSBi" decodes to "a b" and gives "a%20b". A "%" in the tip is kept as it is.
std::string TipSuffix(const std::string& base64) {
    // Three bytes for every four characters, plus 3 to cover the rounding down; the resize below
    // cuts it to the decoded length, or to nothing when decoding fails.
    std::string bytes(base64.size() * 3 / 4 + 3, '\0');
    const int n = Base64Decode(base64.data(), int(base64.size()),
                               reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size()));
    bytes.resize(size_t(n > 0 ? n : 0));
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x21 && c <= 0x7E) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// The view is built on the first call, so only that call's setup counts; a later pSetup is
// ignored.
CWkeWebView* CWkeWebView::GetInstance(const Setup* pSetup) {
    static CWkeWebView s_view(pSetup ? *pSetup : Setup());
    return &s_view;
}

CWkeWebView::CWkeWebView(Setup setup) : m_setup(std::move(setup)) {
    m_strOrigin = PageOrigin(m_setup.strHost.empty() ? GetPageHost() : m_setup.strHost);
    // Opened before the command window is made, since that is handed the loop.
    m_loop.Open();
    if (!m_setup.bTip && m_setup.createCommandWindow && !m_setup.createCommandWindow(&m_loop))
        KXLOG("command window pipewkeiuiuu could not be made");
    Stage(102);
    CKxStringW ini = m_setup.strIniPath;
    if (ini.IsEmpty()) {
        ini = m_setup.strProductDir;
        ini += u"config.ini";
    }
    LoadViewPack(m_pack, ini, m_setup.strExeDir);
    Stage(103);
    // The watcher thread waits on this descriptor, so it must be made before Start.
    plat::OpenWake(&m_nWakeFd);
    m_bWatcherStarted = Start();
    KXLOG(
        "******************begin wke process **********************\r\n************* = bTip:%d "
        "param:%s",
        m_setup.bTip ? 1 : 0, m_setup.strTipParam.c_str());
}

CWkeWebView::~CWkeWebView() {
    Stage(190);
    // The thread uses the wake descriptor and members of this object, so it is woken and waited
    // for before they go. After runMessageLoop the flag is already false.
    if (m_bWatcherStarted) {
        plat::Wake(m_nWakeFd);
        WaitOrTerminate(2000);
    }
    m_pView.reset();
    if (m_nWakeFd >= 0) plat::CloseFd(m_nWakeFd);
}

void CWkeWebView::Stage(int n) {
    if (m_setup.setRunStage) m_setup.setRunStage(n);
}

int64_t CWkeWebView::Now() const {
    return m_setup.nowMs ? m_setup.nowMs() : NowMs();
}

std::string CWkeWebView::GetPageAddress() const {
    // The lookup cuts the address at "?", so the tip after "#/" never changes which file is
    // loaded: it is always the index page.
    std::string address = m_strOrigin + "/?#/";
    if (m_setup.bTip) address += TipSuffix(m_setup.strTipParam);
    return address;
}

int CWkeWebView::CreateView() {
    plat::WebViewConfig cfg;
    cfg.strOrigin = m_strOrigin;
    cfg.strStorageDir = CKxStringA(m_setup.strProductDir.c_str()).c_str();
    cfg.strExtensionDir = std::string(CKxStringA(m_setup.strExeDir.c_str()).c_str()) + "webext/";
    cfg.strRuntimeFolder = m_setup.strRuntimeFolder;
    cfg.strIconPath = std::string(CKxStringA(m_setup.strExeDir.c_str()).c_str()) + "velmio.png";
    CKxStringW inspector = m_setup.strExeDir;
    inspector += u"dev_tools/inspector.html";
    cfg.bDeveloperExtras = FileExists(inspector);

    plat::WebViewEvents ev;
    ev.onJsCall = [this](const std::vector<plat::JsArg>& args) {
        return m_setup.onJsCall ? m_setup.onJsCall(args) : plat::JsAnswer();
    };
    ev.onResource = [this](const std::string& url, std::string* body, std::string* mime) {
        return OnResource(url, body, mime);
    };
    // The requested address is ignored: a navigation reported here leads back to the start page.
    ev.onNavigation = [this](const std::string&) { LoadPage(); };
    ev.onNewWindow = [this](const std::string& url) { OnNewWindow(url); };
    ev.onLoadFinished = [this] { OnLoadFinished(); };
    ev.onLoadFailed = [this](const std::string& url) { OnLoadFailed(url); };
    ev.onDestroyed = [this] { EndLoop(); };
    ev.onWebProcessGone = [this] { OnWebProcessGone(); };
    std::string err;
    m_pView = plat::WebView::Create(cfg, std::move(ev), &err);
    if (!m_pView) {
        KXLOG("the view cannot be made: %s", err.c_str());
        WriteLogFileA(("web view: " + err).c_str());
        return 0;
    }
    Stage(105);
    m_pView->SetTitle("Velmio");
    Stage(106);
    // Loads the page while the window is still hidden; OnLoadFinished sizes and shows it.
    LoadPage();
    Stage(107);
    if (m_setup.bTip) m_pView->SetKeepAboveNoFocus();
    return 1;
}

bool CWkeWebView::OnResource(const std::string& url, std::string* body, std::string* mime) {
    const auto res = ResolvePageRequest(url, m_strOrigin);
    if (!res) return false;
    const unsigned char* p = nullptr;
    uint32_t n = 0;
    if (!m_pack.Find(res->strName.c_str(), &p, &n)) return false;  // answered empty
    body->assign(reinterpret_cast<const char*>(p), n);
    *mime = res->pszMime;
    return true;
}

void CWkeWebView::LoadPage() {
    if (!m_pView) return;
    const std::string address = GetPageAddress();
    std::string body, mime;
    // Without an index page in the pack, body stays empty and an empty HTML page is loaded under
    // the same address.
    if (!OnResource(address, &body, &mime)) mime = "text/html";
    m_pView->LoadBytes(body, mime, address);
}

void CWkeWebView::RunJs(const std::string& script) {
    if (m_pView) m_pView->RunScript(script);
}

void CWkeWebView::OnLoadFinished() {
    // Only a window that is not visible is sized, centred and shown; a reload in a visible one
    // keeps the place and size the user gave it.
    if (!m_pView->GetState().bVisible) {
        m_pView->MeasureContent([this](int w, int h) {
            // Without a usable measurement the window keeps its present size, which is still
            // needed for centring.
            if (w <= 0 || h <= 0) {
                const plat::WindowRect r = m_pView->GetRect();
                w = r.w;
                h = r.h;
            } else {
                m_pView->Resize(w, h);
            }
            int sw = 0, sh = 0;
            plat::GuiScreenSize(&sw, &sh);
            // A width of 800 on a 1920 screen gives x = 560; a window larger than the screen
            // starts at 0 instead of a negative position.
            m_pView->Move(sw > w ? (sw - w) / 2 : 0, sh > h ? (sh - h) / 2 : 0);
            m_pView->Show();
        });
    }
    CKxStringW inspector = m_setup.strExeDir;
    inspector += u"dev_tools/inspector.html";
    if (FileExists(inspector)) m_pView->ShowInspector();
}

void CWkeWebView::OnLoadFailed(const std::string& url) {
    if (IsDevPage(url)) LoadPage();
}

void CWkeWebView::OnNewWindow(const std::string& url) {
    // Only web addresses go to the system's opener; other schemes are dropped. The comparison is
    // case-sensitive.
    if (StartsWith(url, "https://") || StartsWith(url, "http://"))
        ShellOpen(CKxStringW(url.c_str()), CKxStringW(), CKxStringW(), true);
}

void CWkeWebView::OnWebProcessGone() {
    const int64_t now = Now();
    KXLOG("the web process ended");
    WriteLogFileA("web view: the web process ended");
    // Time counts from the previous end, not the first. Ends at 0 s and 12 s each reload the page;
    // another at 18 s comes 6 s after the last and closes the view.
    if (m_bWebProcessGoneOnce && now - m_llLastWebProcessGone < kWebProcessGoneWindowMs) {
        EndLoop();
        return;
    }
    m_bWebProcessGoneOnce = true;
    m_llLastWebProcessGone = now;
    LoadPage();
}

void CWkeWebView::ShowAndActivate() {
    if (!m_pView) return;
    if (m_pView->GetState().bIconified) m_pView->Deiconify();
    m_pView->Present();
    if (m_setup.sendToMain) m_setup.sendToMain(102);
}

void CWkeWebView::HideWindow() {
    if (!m_pView) return;
    m_pView->Hide();
    if (m_setup.sendToMain) m_setup.sendToMain(103);
}

void CWkeWebView::ToggleShow() {
    if (!m_pView) return;
    const plat::WindowState s = m_pView->GetState();
    // A minimized window counts as hidden, so toggling brings it back instead of hiding it.
    if (s.bVisible && !s.bIconified)
        HideWindow();
    else
        ShowAndActivate();
}

void CWkeWebView::MiniSize() {
    if (m_pView) m_pView->Iconify();
}

void CWkeWebView::OnCommand(int nCmd) {
    if (nCmd == 121)
        ToggleShow();
    else if (nCmd == 122)
        LoadPage();
    else if (nCmd == 123)
        ShowAndActivate();
}

// Runs on the watcher thread: waits for the main process to end, then posts a message rather than
// calling EndLoop, which touches the window and belongs to the loop's thread.
void CWkeWebView::OnThread() {
    bool bWait = true;
    // A tip view waits without announcing itself. Another view must get its 107 through first; if
    // that fails, or the main process cannot be opened, the code falls through and ends the view.
    if (!m_setup.bTip) bWait = m_setup.sendToMain && m_setup.sendToMain(107);
    if (bWait) {
        const int pid = m_setup.getMainPid ? m_setup.getMainPid() : -1;
        plat::Process main;
        if (pid > 0 && plat::OpenProcess(pid, &main) == 0) {
            const int r = plat::WaitProcessOrWake(&main, m_nWakeFd);
            plat::CloseFd(main.pidfd);
            if (r == 0) return;  // woken: the view ends by itself
        }
    }
    KXWNDLOG(u"quit message CWkeWebView::OnThread");
    if (m_loop.Post(WKE_MSG_MAIN_ENDED, 0) != 0)
        KXWNDLOG(u"%s CWkeWebView::OnThread", GetLastErrorText().c_str());
}

void CWkeWebView::OnLoopMessage(uint32_t nMsg, uintptr_t nParam) {
    if (nMsg == WKE_MSG_MAIN_ENDED) {
        KXWNDLOG(u" message : %d CWkeWebView::runMessageLoop", int(nMsg));
        EndLoop();
        return;
    }
    if (m_setup.onLoopMessage) m_setup.onLoopMessage(nMsg, nParam);
}

void CWkeWebView::EndLoop() {
    // Several events can ask for the end. The flag is set before dialogs are closed, so a call
    // that comes back in through an event returns at once.
    if (m_bLoopEnded) return;
    m_bLoopEnded = true;
    if (m_pView) m_pView->CloseDialogs();
    plat::GuiQuit();
}

void CWkeWebView::CloseWindow() {
    EndLoop();
}

void CWkeWebView::runMessageLoop() {
    auto handler = [this](uint32_t nMsg, uintptr_t nParam) { OnLoopMessage(nMsg, nParam); };
    // The loop's descriptor is watched by the GUI loop, so posted messages are handled on the GUI
    // thread between its own events.
    m_nLoopWatch = plat::GuiWatchFd(m_loop.Fd(), [this, handler] {
        if (m_loop.DispatchReady(handler, 0) == 1) EndLoop();
    });
    // Messages posted before the loop started wait in the queue: take them now.
    plat::GuiIdle([this, handler] { m_loop.DispatchReady(handler, 0); });
    // The view may have ended before this point; its quit request came before the GUI loop ran, so
    // the loop must not be entered at all.
    if (!m_bLoopEnded) plat::GuiRun();
    plat::GuiUnwatch(m_nLoopWatch);
    m_nLoopWatch = 0;
    Stage(151);
    // Ends the watcher while the wake descriptor is still open, and clears the flag so that the
    // destructor does not wait a second time.
    if (m_bWatcherStarted) {
        plat::Wake(m_nWakeFd);
        WaitOrTerminate(2000);
        m_bWatcherStarted = false;
    }
    // Sent after the loop and the watcher are done; a tip view sends nothing.
    if (!m_setup.bTip && m_setup.sendToMain) m_setup.sendToMain(99);
    Stage(152);
}
