// Test double of the page's window (plat/fake/webview_fake.h).
#include <poll.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "plat/fake/webview_fake.h"

namespace plat {

namespace {
// Replaces both the web view and the GUI loop with in-memory state that a test can drive and
// inspect. Each view owns its record inside Impl, and g_pLast only points at the newest one. The
// loop functions share one idle queue, one table of watched descriptors and one quit flag, which
// outlast any single view. Work put off with GuiIdle, measurements included, waits until RunIdle
// or GuiRun takes it from the queue.
fake::FakeWebView* g_pLast = nullptr;
int g_nScreenW = 1280, g_nScreenH = 800;
bool g_bQuit = false;
std::deque<std::function<void()>> g_idle;
std::map<unsigned, std::pair<int, std::function<void()>>> g_watches;
unsigned g_nWatchId = 0;
// GuiRun gives up after this long with nothing to do.
constexpr int kGuiRunQuietMs = 10000;
}  // namespace

struct WebView::Impl {
    fake::FakeWebView f;
};

namespace fake {

std::vector<std::string> FakeWebView::TakeCalls() {
    std::vector<std::string> out;
    out.swap(calls);
    return out;
}

FakeWebView* LastWebView() {
    return g_pLast;
}
void SetScreenSize(int w, int h) {
    g_nScreenW = w;
    g_nScreenH = h;
}
bool GuiQuitCalled() {
    return g_bQuit;
}
void RunIdle() {
    while (!g_idle.empty()) {
        // Taken off the queue before it runs, so a nested RunIdle cannot run the same call twice.
        auto fn = std::move(g_idle.front());
        g_idle.pop_front();
        fn();
    }
}

}  // namespace fake

std::unique_ptr<WebView> WebView::Create(const WebViewConfig& config, WebViewEvents events, std::string*) {
    auto impl = std::make_unique<Impl>();
    impl->f.cfg = config;
    impl->f.ev = std::move(events);
    // The configured rectangle is taken as given, without fitting it to the screen size.
    impl->f.rect = {config.nX, config.nY, config.nWidth, config.nHeight};
    g_pLast = &impl->f;
    return std::unique_ptr<WebView>(new WebView(std::move(impl)));
}

WebView::WebView(std::unique_ptr<Impl> p) : m_p(std::move(p)) {}
WebView::~WebView() {
    // Destroying an older view must not hide a newer one: with A made before B, destroying A
    // leaves B as the last view. Destroying B gives null, not A.
    if (g_pLast == &m_p->f) g_pLast = nullptr;
}

void WebView::LoadBytes(const std::string& data, const std::string& mime, const std::string& address) {
    m_p->f.strData = data;
    m_p->f.strMime = mime;
    m_p->f.strAddress = address;
    m_p->f.calls.push_back("LoadBytes " + address);
}
void WebView::RunScript(const std::string& script) {
    m_p->f.calls.push_back("RunScript " + script);
}
void WebView::MeasureContent(std::function<void(int, int)> done) {
    m_p->f.calls.push_back("Measure");
    // The sizes are read now and copied into the queued call, so a test sets nMeasureW and
    // nMeasureH beforehand, and the view may be gone when done runs.
    const int w = m_p->f.nMeasureW, h = m_p->f.nMeasureH;
    GuiIdle([done = std::move(done), w, h] { done(w, h); });
}
void WebView::SetTitle(const std::string& title) {
    m_p->f.calls.push_back("Title " + title);
}
void WebView::Show() {
    m_p->f.calls.push_back("Show");
    m_p->f.state.bVisible = true;
}
void WebView::Hide() {
    m_p->f.calls.push_back("Hide");
    m_p->f.state.bVisible = false;
    // A hidden or iconified window loses the active state, and Show and Deiconify do not give it
    // back; Present does.
    m_p->f.state.bActive = false;
}
void WebView::Iconify() {
    m_p->f.calls.push_back("Iconify");
    m_p->f.state.bIconified = true;
    m_p->f.state.bActive = false;
}
void WebView::Deiconify() {
    m_p->f.calls.push_back("Deiconify");
    m_p->f.state.bIconified = false;
}
void WebView::Present() {
    m_p->f.calls.push_back("Present");
    // Leaves bIconified as it was; only Deiconify clears it.
    m_p->f.state.bVisible = true;
    m_p->f.state.bActive = true;
}
void WebView::SetKeepAboveNoFocus() {
    m_p->f.calls.push_back("KeepAbove");
    m_p->f.state.bKeepAbove = true;
}
WindowState WebView::GetState() const {
    return m_p->f.state;
}
void WebView::Move(int x, int y) {
    m_p->f.calls.push_back("Move " + std::to_string(x) + " " + std::to_string(y));
    m_p->f.rect.x = x;
    m_p->f.rect.y = y;
}
void WebView::Resize(int w, int h) {
    m_p->f.calls.push_back("Resize " + std::to_string(w) + " " + std::to_string(h));
    m_p->f.rect.w = w;
    m_p->f.rect.h = h;
}
WindowRect WebView::GetRect() const {
    return m_p->f.rect;
}
double WebView::GetZoom() const {
    return m_p->f.dZoom;
}
void WebView::ShowInspector() {
    m_p->f.calls.push_back("Inspector");
}
bool WebView::AskYesNo(const std::string& text) {
    m_p->f.calls.push_back("YesNo " + text);
    // Checked first because front() on an empty deque is undefined.
    if (m_p->f.yesNo.empty()) return false;
    const bool b = m_p->f.yesNo.front();
    m_p->f.yesNo.pop_front();
    return b;
}
void WebView::ShowWarning(const std::string& text, const std::string& title) {
    m_p->f.calls.push_back("Warning " + (title.empty() ? "" : "[" + title + "] ") + text);
}

void WebView::CloseDialogs() {
    m_p->f.calls.push_back("CloseDialogs");
}

void GuiScreenSize(int* w, int* h) {
    *w = g_nScreenW;
    *h = g_nScreenH;
}
int GuiInit(bool) {
    return 0;
}
void GuiRun() {
    // Runs the idle calls and the watched descriptors until GuiQuit, or until
    // nothing is left to run and nothing has been readable for a while.
    g_bQuit = false;
    // Counts only time spent in polls that found nothing; an idle call or a ready descriptor sets
    // it back to zero.
    int nQuietMs = 0;
    while (!g_bQuit) {
        // Idle calls come first, one per round, so the quit flag is checked between them.
        // Descriptors are not polled while the queue holds anything, and calls left after a quit
        // stay queued.
        if (!g_idle.empty()) {
            auto fn = std::move(g_idle.front());
            g_idle.pop_front();
            fn();
            nQuietMs = 0;
            continue;
        }
        // Without watches nothing could queue more work, so the loop ends at once instead of
        // waiting out the quiet time.
        if (g_watches.empty() || nQuietMs >= kGuiRunQuietMs) break;
        std::vector<pollfd> fds;
        std::vector<unsigned> ids;
        for (const auto& [id, w] : g_watches) {
            fds.push_back({w.first, POLLIN, 0});
            ids.push_back(id);
        }
        if (poll(fds.data(), fds.size(), 10) <= 0) {
            // Each empty 10 ms poll adds 10, so 1000 in a row reach the limit of 10000. A failed
            // poll counts the same.
            nQuietMs += 10;
            continue;
        }
        nQuietMs = 0;
        for (size_t k = 0; k < fds.size(); ++k) {
            // Handlers may add or remove watches, so each id is looked up again and one removed
            // earlier in this round is skipped. Any revents bit counts, so a hang-up or error also
            // calls the handler.
            auto it = g_watches.find(ids[k]);
            if (fds[k].revents && it != g_watches.end()) it->second.second();
        }
    }
}
void GuiQuit() {
    g_bQuit = true;
}
void GuiIdle(std::function<void()> fn) {
    g_idle.push_back(std::move(fn));
}
unsigned GuiWatchFd(int fd, std::function<void()> fn) {
    // Counting up before use makes the first id 1.
    g_watches[++g_nWatchId] = {fd, std::move(fn)};
    return g_nWatchId;
}
void GuiUnwatch(unsigned id) {
    g_watches.erase(id);
}
// Drops the function: timers never fire here, so a test cannot wait for one.
unsigned GuiTimer(int, std::function<bool()>) {
    return 1;
}
void GuiRunLoop(Loop* pLoop, const Loop::Handler& fn) {
    const unsigned watch = GuiWatchFd(pLoop->Fd(), [pLoop, &fn] {
        if (pLoop->DispatchReady(fn, 0) == 1) GuiQuit();
    });
    // Queued before GuiRun, which clears the quit flag on entry; run inside it, a quit from this
    // first dispatch takes effect.
    GuiIdle([pLoop, &fn] {
        if (pLoop->DispatchReady(fn, 0) == 1) GuiQuit();
    });
    GuiRun();
    // The watch refers to the caller's fn, so it has to go before this call returns.
    GuiUnwatch(watch);
}

}  // namespace plat
