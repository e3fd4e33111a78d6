// The page's window on GTK 3 and WebKitGTK 4.1.
//
// The main document goes in with webkit_web_view_load_bytes at the site's
// address; the extension (plat/linux/gui/webext/) rewrites the site's other
// requests to "app://<host>/..." and this process answers them from the
// owner's files. JsCall frames arrive on a stream endpoint "webext-<pid>"
// in the runtime folder, one connection per web process, read on the GTK
// loop of this thread.
#include "plat/webview.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <map>

#include "plat/endpoint.h"

namespace plat {

namespace {

// Writes all of data to a descriptor that may be non-blocking.
bool WriteAll(int fd, const char* p, size_t n) {
    // send may take only part of the bytes. Of a 10-byte answer with 6 taken, p moves on by 6 and
    // n becomes 4, so the next round sends just the rest.
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, so a web process
        // that has gone cannot end this process with SIGPIPE.
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w > 0) {
            p += w;
            n -= size_t(w);
        } else if (w < 0 && errno == EINTR) {
        } else if (w < 0 && errno == EAGAIN) {
            // The socket buffer is full. Wait without a time limit until the peer has read some of
            // it; the GTK loop does not run during this wait.
            pollfd pf{fd, POLLOUT, 0};
            if (poll(&pf, 1, -1) < 0 && errno != EINTR) return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// State shared by the signal handlers, the endpoint callbacks and the public methods. Handlers get
// a raw pointer to it, so the object must keep its address for as long as they are connected.
struct WebView::Impl {
    WebViewConfig cfg;
    WebViewEvents ev;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    GCancellable* cancel = nullptr;
    bool bIconified = false;
    bool bOwnLoad = false;  // the next navigation decision is our own load
    // Set by OnLoadFailed and read at WEBKIT_LOAD_FINISHED, which WebKit emits after a failed load
    // too. DoLoadBytes resets it.
    bool bLoadFailed = false;
    bool bBlankFirst = false;  // about:blank is loading before pending bytes
    // The document of the latest LoadBytes. It is kept here because about:blank may have to finish
    // before the bytes can go in.
    std::string strPendingData, strPendingMime, strPendingAddress;
    std::string strSocketPath;
    int nListenFd = -1;
    guint nListenSrc = 0;
    // One connected web process. "in" holds the bytes received but not yet decoded, since a call
    // frame can arrive in several pieces.
    struct Client {
        int fd = -1;
        guint src = 0;
        std::string in;
    };
    // Keyed by descriptor. CloseClient removes the entry along with closing the descriptor, so a
    // number reused by a later accept starts with an empty entry.
    std::map<int, Client> clients;
    std::vector<GtkWidget*> dialogs;  // modal boxes now running, innermost last

    ~Impl();
    void CloseClient(int fd);
    void OnClientReadable(int fd);
    void DoLoadBytes();
};

// ---- JsCall endpoint ----------------------------------------------------------

static gboolean OnListenReady(gint fd, GIOCondition, gpointer p) {
    // Accepts connections until none is waiting. This relies on the listening descriptor being
    // non-blocking; otherwise the last accept would hold up the GTK loop.
    auto* impl = static_cast<WebView::Impl*>(p);
    for (;;) {
        int c = -1;
        const int r = EndpointAccept(fd, &c);
        if (r == -EAGAIN || r == -EWOULDBLOCK) break;
        if (r == -EPERM) continue;  // another user's process: refused and closed
        if (r != 0) break;
        // OnClientReadable reads until EAGAIN, so the connection must not block either.
        fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
        WebView::Impl::Client& cl = impl->clients[c];
        cl.fd = c;
        // The source id is kept so that CloseClient can remove the watch. A hang-up also wakes the
        // callback, where recv then reports the end of the stream.
        cl.src = g_unix_fd_add(
            c, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
            [](gint cfd, GIOCondition, gpointer q) -> gboolean {
                static_cast<WebView::Impl*>(q)->OnClientReadable(cfd);
                // This is harmless when the call above closed the client: its source is already
                // destroyed, and the return value does not bring it back.
                return G_SOURCE_CONTINUE;
            },
            impl);
    }
    return G_SOURCE_CONTINUE;
}

// Does nothing for an unknown descriptor, so callers need not check whether the client has already
// been closed.
void WebView::Impl::CloseClient(int fd) {
    auto it = clients.find(fd);
    if (it == clients.end()) return;
    // The watch goes before the descriptor, or the loop would go on polling a number that is
    // closed or already belongs to something else.
    g_source_remove(it->second.src);
    close(fd);
    clients.erase(it);
}

// Works in two steps: first it takes everything the socket holds, then it answers each complete
// call in the buffer. An end of stream is only noted at first, so calls that came before it are
// still decoded.
void WebView::Impl::OnClientReadable(int fd) {
    auto it = clients.find(fd);
    if (it == clients.end()) return;
    char buf[65536];
    bool bGone = false;
    for (;;) {
        const ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r > 0) {
            it->second.in.append(buf, size_t(r));
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        // errno has a meaning only when recv returned a negative value, so r == 0, the orderly
        // end, is tested first.
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) bGone = true;
        break;
    }
    // One call at a time: the extension waits for each answer before its next call.
    for (;;) {
        // Looked up afresh in each round, because onJsCall may have run other handlers that
        // changed the map.
        std::string& in = clients[fd].in;
        std::vector<JsArg> args;
        size_t used = 0;
        const jscall::Decode d =
            jscall::DecodeCall(reinterpret_cast<const unsigned char*>(in.data()), in.size(), &args, &used);
        // The frame is incomplete. Its bytes stay in the buffer, and the next readable event
        // appends to them.
        if (d == jscall::Decode::kMore) break;
        if (d == jscall::Decode::kBad) {
            CloseClient(fd);
            return;
        }
        // The call is taken out of the buffer before the handler runs. A nested loop can enter
        // this method again for the same descriptor, and would otherwise decode the same call
        // twice.
        in.erase(0, used);
        JsAnswer a;
        if (ev.onJsCall) a = ev.onJsCall(args);  // may run a nested loop (a modal box)
        // The web process may have gone while the handler ran a nested loop. There is then no
        // client left to answer, and its buffer no longer exists.
        if (clients.find(fd) == clients.end()) return;
        if (a.type == jscall::kAnswerString) a.s = jscall::ValidUtf8(a.s);
        std::string out;
        jscall::EncodeAnswer(a, &out);
        // The first 4 bytes are the length prefix and do not count towards kMaxFrame. An answer
        // over the limit is replaced by a default JsAnswer in an emptied buffer, so the waiting
        // page still gets a reply.
        if (out.size() - 4 > jscall::kMaxFrame) jscall::EncodeAnswer(JsAnswer(), &(out = std::string()));
        if (!WriteAll(fd, out.data(), out.size())) {
            CloseClient(fd);
            return;
        }
    }
    if (bGone) CloseClient(fd);
}

// ---- resources of the site -------------------------------------------------------

static void OnAppScheme(WebKitURISchemeRequest* req, gpointer p) {
    // Answers one request that the extension has moved to the app scheme. The address is checked
    // against the origin before the owner's onResource sees it.
    auto* impl = static_cast<WebView::Impl*>(p);
    const std::string uri = webkit_uri_scheme_request_get_uri(req);
    // app://host/... maps back to https://host/...
    const std::string https = "https" + uri.substr(3);
    if (!jscall::IsAtOrigin(https, impl->cfg.strOrigin)) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not of this site");
        webkit_uri_scheme_request_finish_error(req, err);
        g_error_free(err);
        return;
    }
    std::string body, mime;
    // With no handler, or when it returns false, the request still succeeds with status 200 and an
    // empty text/html body. Anything the handler had put into body is dropped.
    if (!impl->ev.onResource || !impl->ev.onResource(https, &body, &mime)) {
        body.clear();
        mime = "text/html";
    }
    // g_bytes_new copies the data, so body may go out of scope while WebKit is still reading the
    // stream.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gint64(body.size()));
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Access-Control-Allow-Origin", impl->cfg.strOrigin.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---- view signals -----------------------------------------------------------------

static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                               gpointer p) {
    auto* impl = static_cast<WebView::Impl*>(p);
    // Handled before bOwnLoad is looked at, so that a request for a new window cannot use up the
    // flag meant for our own load.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        WebKitNavigationAction* a =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
        webkit_policy_decision_ignore(d);
        if (impl->ev.onNewWindow) impl->ev.onNewWindow(uri ? uri : "");
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(nd);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    if (impl->bOwnLoad) {
        // The flag covers a single decision. Left set, it would let the page's next navigation
        // through without onNavigation.
        impl->bOwnLoad = false;
        return FALSE;
    }
    // Only the main frame's navigations are decided here; a subframe has a
    // frame name of its own.
    if (uri && jscall::IsAtOrigin(uri, impl->cfg.strOrigin) && !webkit_navigation_action_get_frame_name(a)) {
        webkit_policy_decision_ignore(d);
        if (impl->ev.onNavigation) {
            // uri belongs to the request, so the deferred call carries a copy of its own.
            const std::string url = uri;
            GuiIdle([impl, url] { impl->ev.onNavigation(url); });
        }
        return TRUE;
    }
    // FALSE leaves the decision to WebKit's default handling. Addresses outside the origin and
    // named subframes end here.
    return FALSE;
}

// Reports the address to the owner and returns null, which tells WebKit that no new view is
// provided.
static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* a, gpointer p) {
    auto* impl = static_cast<WebView::Impl*>(p);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    if (impl->ev.onNewWindow) impl->ev.onNewWindow(uri ? uri : "");
    return nullptr;
}

// Starts the load of the pending document. bOwnLoad must be set before the load call, so that
// OnDecidePolicy lets it pass instead of ignoring it as a navigation within the site.
void WebView::Impl::DoLoadBytes() {
    GBytes* b = g_bytes_new(strPendingData.data(), strPendingData.size());
    bOwnLoad = true;
    bLoadFailed = false;
    webkit_web_view_load_bytes(view, b, strPendingMime.c_str(), "UTF-8", strPendingAddress.c_str());
    g_bytes_unref(b);
    // The text can be dropped because GBytes holds its own copy and WebKit keeps a reference to
    // that for the load.
    strPendingData.clear();
}

static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent e, gpointer p) {
    auto* impl = static_cast<WebView::Impl*>(p);
    if (e != WEBKIT_LOAD_FINISHED) return;
    // What has finished is about:blank, not the page. The real document is started now, and
    // onLoadFinished waits for the end of that load.
    if (impl->bBlankFirst) {
        impl->bBlankFirst = false;
        impl->DoLoadBytes();
        return;
    }
    if (!impl->bLoadFailed && impl->ev.onLoadFinished) impl->ev.onLoadFinished();
}

// Runs before the WEBKIT_LOAD_FINISHED event of the same load, so the flag set here keeps
// OnLoadChanged from reporting a failed page as finished.
static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer p) {
    auto* impl = static_cast<WebView::Impl*>(p);
    // A load cut short by another (ours) is no failure of the page.
    if (g_error_matches(err, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(err, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return FALSE;
    impl->bLoadFailed = true;
    if (impl->ev.onLoadFailed) impl->ev.onLoadFailed(uri ? uri : "");
    return FALSE;
}

// Every download started in this context is cancelled at once, so the page cannot store files
// through the view.
static void OnDownload(WebKitWebContext*, WebKitDownload* dl, gpointer) {
    webkit_download_cancel(dl);
}

// ---- WebView ----------------------------------------------------------------------

WebView::Impl::~Impl() {
    while (!clients.empty()) CloseClient(clients.begin()->first);
    // Each part is tested before it is released, since Create can return early with only some of
    // them set up.
    if (nListenSrc) g_source_remove(nListenSrc);
    if (nListenFd >= 0) {
        close(nListenFd);
        unlink(strSocketPath.c_str());
    }
    if (cancel) {
        // Ends measurements still under way. Their callback sees G_IO_ERROR_CANCELLED and does not
        // call done, so the owner hears nothing after this object is gone.
        g_cancellable_cancel(cancel);
        g_object_unref(cancel);
    }
    if (window) {
        // Disconnecting comes before the destroy call; otherwise the "destroy" handler would call
        // onDestroyed from within this destructor. The view is a child of the window and goes with
        // it, so it is touched only while the window exists.
        g_signal_handlers_disconnect_by_data(window, this);
        g_signal_handlers_disconnect_by_data(view, this);
        gtk_widget_destroy(window);
    }
    if (context) {
        g_signal_handlers_disconnect_by_data(context, this);
        g_object_unref(context);
    }
}

WebView::WebView(std::unique_ptr<Impl> p) : m_p(std::move(p)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which only this file
// has.
WebView::~WebView() = default;

// Sets up in order of need: the endpoint, then the context that passes its path to the extension,
// then the view, the window and the signals. On failure it returns null with a text in pErr, and
// ~Impl releases what was already opened.
std::unique_ptr<WebView> WebView::Create(const WebViewConfig& config, WebViewEvents events,
                                         std::string* pErr) {
    auto impl = std::make_unique<Impl>();
    impl->cfg = config;
    impl->ev = std::move(events);
    // GTK widgets cannot be created without a display, so this is tested before anything else is
    // opened.
    if (!gdk_display_get_default()) {
        *pErr = "no display";
        return nullptr;
    }
    std::string folder = config.strRuntimeFolder;
    if (folder.empty() && RuntimeFolder(&folder) != 0) {
        *pErr = "no runtime folder";
        return nullptr;
    }
    const std::string name = "webext-" + std::to_string(getpid());
    // Plain concatenation, so the folder must end with a slash. With process id 4711 the name is
    // "webext-4711".
    impl->strSocketPath = folder + name;
    if (const int r = StreamListen(folder, name.c_str(), kNoUid, &impl->nListenFd)) {
        *pErr = "JsCall endpoint " + impl->strSocketPath + ": " + std::strerror(-r);
        return nullptr;
    }
    fcntl(impl->nListenFd, F_SETFL, fcntl(impl->nListenFd, F_GETFL) | O_NONBLOCK);
    impl->nListenSrc = g_unix_fd_add(impl->nListenFd, G_IO_IN, OnListenReady, impl.get());

    // strStorageDir must end with a slash too: "/data/" gives "/data/ls/", "/data/ls/cache/" and
    // the cookie file "/data/ck2".
    const std::string ls = config.strStorageDir + "ls/";
    WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new(
        "base-data-directory", ls.c_str(), "base-cache-directory", (ls + "cache/").c_str(), nullptr);
    const std::string ck2 = config.strStorageDir + "ck2";
    // Without a storage file WebKit would keep cookies in memory only, and they would be lost when
    // the process ends.
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(mgr),
                                                 ck2.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    impl->context = webkit_web_context_new_with_website_data_manager(mgr);
    g_object_unref(mgr);
    webkit_web_context_set_web_extensions_directory(impl->context, config.strExtensionDir.c_str());
    // The extension reads the pair in this order, endpoint path first and origin second. It has to
    // be set before the first load, because a web process receives it when it starts.
    webkit_web_context_set_web_extensions_initialization_user_data(
        impl->context, g_variant_new("(ss)", impl->strSocketPath.c_str(), config.strOrigin.c_str()));
    webkit_web_context_register_uri_scheme(impl->context, "app", OnAppScheme, impl.get(), nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(impl->context);
    // The page has an https address. Requests to a scheme not marked as secure would be blocked
    // there as mixed content.
    webkit_security_manager_register_uri_scheme_as_secure(sm, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "app");
    g_signal_connect(impl->context, "download-started", G_CALLBACK(OnDownload), impl.get());

    impl->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(impl->context));
    WebKitSettings* s = webkit_web_view_get_settings(impl->view);
    webkit_settings_set_enable_developer_extras(s, config.bDeveloperExtras);
    impl->cancel = g_cancellable_new();

    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(impl->window);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_title(w, config.strTitle.c_str());
    gtk_window_set_default_size(w, config.nWidth, config.nHeight);
    gtk_window_move(w, config.nX, config.nY);
    // An unreadable or missing icon is simply skipped; the window then opens without one of its
    // own.
    if (!config.strIconPath.empty() && access(config.strIconPath.c_str(), R_OK) == 0)
        gtk_window_set_icon_from_file(w, config.strIconPath.c_str(), nullptr);
    gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
    gtk_widget_show(GTK_WIDGET(impl->view));

    // Stays valid after the unique_ptr is moved into the WebView below, since a move changes the
    // owner and not the address of the Impl.
    Impl* ip = impl.get();
    g_signal_connect(impl->window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         // GTK then destroys the window by default, which leads to the "destroy"
                         // handler below.
                         return FALSE;  // the close is allowed
                     }),
                     ip);
    g_signal_connect(impl->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer q) {
                         auto* i = static_cast<Impl*>(q);
                         // Cleared before the callback, so that GetState already reports no window
                         // from within it, and ~Impl does not destroy the window a second time.
                         i->window = nullptr;
                         if (i->ev.onDestroyed) i->ev.onDestroyed();
                     }),
                     ip);
    g_signal_connect(impl->window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer q) -> gboolean {
                         static_cast<Impl*>(q)->bIconified = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
                         return FALSE;
                     }),
                     ip);
    g_signal_connect(impl->view, "decide-policy", G_CALLBACK(OnDecidePolicy), ip);
    g_signal_connect(impl->view, "create", G_CALLBACK(OnCreate), ip);
    g_signal_connect(impl->view, "load-changed", G_CALLBACK(OnLoadChanged), ip);
    g_signal_connect(impl->view, "load-failed", G_CALLBACK(OnLoadFailed), ip);
    g_signal_connect(
        impl->view, "context-menu",
        G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer q) -> gboolean { return !static_cast<Impl*>(q)->cfg.bDeveloperExtras; }),
        ip);
    g_signal_connect(impl->view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer q) {
                         auto* i = static_cast<Impl*>(q);
                         if (i->ev.onWebProcessGone) i->ev.onWebProcessGone();
                     }),
                     ip);
    return std::unique_ptr<WebView>(new WebView(std::move(impl)));
}

// Shows data as the document at address. The view must still exist, and the result comes later
// through onLoadFinished or onLoadFailed.
void WebView::LoadBytes(const std::string& data, const std::string& mime, const std::string& address) {
    m_p->strPendingData = data;
    m_p->strPendingMime = mime;
    m_p->strPendingAddress = address;
    const char* cur = webkit_web_view_get_uri(m_p->view);
    auto upToHash = [](const std::string& u) { return u.substr(0, u.find('#')); };
    if (cur && upToHash(cur) == upToHash(address)) {
        // The same address up to "#" would only jump inside the shown document.
        m_p->bBlankFirst = true;
        // For the about:blank step; DoLoadBytes sets the flag again for the load of the document
        // itself.
        m_p->bOwnLoad = true;
        webkit_web_view_load_uri(m_p->view, "about:blank");
        return;
    }
    m_p->DoLoadBytes();
}

// Starts the script and does not wait. With no callback given, its result and its errors are
// dropped.
void WebView::RunScript(const std::string& script) {
    webkit_web_view_evaluate_javascript(m_p->view, script.data(), gssize(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

namespace {
// Carries the std::function through the gpointer argument of the C callback.
struct Measure {
    std::function<void(int, int)> done;
};
}  // namespace

// Asks the page for its full scroll size and returns at once; done is called later from the GTK
// loop. A script error or a result that is no array gives 0, 0, and a cancelled request gives no
// call.
void WebView::MeasureContent(std::function<void(int w, int h)> done) {
    static const char kScript[] =
        "[document.documentElement.scrollWidth, document.documentElement.scrollHeight]";
    webkit_web_view_evaluate_javascript(
        m_p->view, kScript, -1, nullptr, nullptr, m_p->cancel,
        [](GObject* src, GAsyncResult* res, gpointer p) {
            // Takes over the Measure allocated below, so it is freed on each way out of the
            // callback.
            std::unique_ptr<Measure> m(static_cast<Measure*>(p));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (!v) {
                const bool bCancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                g_error_free(err);
                if (!bCancelled) m->done(0, 0);
                return;
            }
            int w = 0, h = 0;
            if (jsc_value_is_array(v)) {
                JSCValue* a = jsc_value_object_get_property_at_index(v, 0);
                JSCValue* b = jsc_value_object_get_property_at_index(v, 1);
                w = jsc_value_to_int32(a);
                h = jsc_value_to_int32(b);
                g_object_unref(a);
                g_object_unref(b);
            }
            g_object_unref(v);
            m->done(w, h);
        },
        new Measure{std::move(done)});
}

void WebView::SetTitle(const std::string& title) {
    gtk_window_set_title(GTK_WINDOW(m_p->window), title.c_str());
}
void WebView::Show() {
    gtk_widget_show(m_p->window);
}
void WebView::Hide() {
    gtk_widget_hide(m_p->window);
}
void WebView::Iconify() {
    gtk_window_iconify(GTK_WINDOW(m_p->window));
}
void WebView::Deiconify() {
    gtk_window_deiconify(GTK_WINDOW(m_p->window));
}

// Showing comes first, because a window that was never shown has no GdkWindow to focus. The final
// grab sends keyboard input to the page.
void WebView::Present() {
    GtkWindow* w = GTK_WINDOW(m_p->window);
    gtk_widget_show(m_p->window);
    gtk_window_present(w);
    GdkWindow* gw = gtk_widget_get_window(m_p->window);
    if (gw) gdk_window_focus(gw, GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(m_p->view));
}

// Lets the window float above others without taking the keyboard, either when it appears or when
// it is clicked.
void WebView::SetKeepAboveNoFocus() {
    gtk_window_set_keep_above(GTK_WINDOW(m_p->window), TRUE);
    gtk_window_set_focus_on_map(GTK_WINDOW(m_p->window), FALSE);
    gtk_window_set_accept_focus(GTK_WINDOW(m_p->window), FALSE);
}

WindowState WebView::GetState() const {
    WindowState s;
    // After the window has been closed, the default WindowState is returned.
    if (!m_p->window) return s;
    s.bVisible = gtk_widget_get_visible(m_p->window);
    s.bIconified = m_p->bIconified;
    s.bActive = gtk_window_is_active(GTK_WINDOW(m_p->window));
    GdkWindow* gw = gtk_widget_get_window(m_p->window);
    // Read from GDK's record of the window's actual state, not from what SetKeepAboveNoFocus asked
    // for. It is false while there is no GdkWindow.
    s.bKeepAbove = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ABOVE);
    return s;
}

void WebView::Move(int x, int y) {
    gtk_window_move(GTK_WINDOW(m_p->window), x, y);
}
void WebView::Resize(int w, int h) {
    gtk_window_resize(GTK_WINDOW(m_p->window), w, h);
}

WindowRect WebView::GetRect() const {
    WindowRect r;
    gtk_window_get_position(GTK_WINDOW(m_p->window), &r.x, &r.y);
    gtk_window_get_size(GTK_WINDOW(m_p->window), &r.w, &r.h);
    return r;
}

double WebView::GetZoom() const {
    return webkit_web_view_get_zoom_level(m_p->view);
}

// The inspector needs enable-developer-extras, which Create sets from cfg.bDeveloperExtras.
void WebView::ShowInspector() {
    webkit_web_inspector_show(webkit_web_view_get_inspector(m_p->view));
}

static int RunDialog(WebView::Impl* impl, GtkMessageType type, GtkButtonsType buttons,
                     const std::string& text, const std::string& title = "") {
    // The text goes through "%s", so a percent sign in it is shown as it is and not read as a
    // format.
    GtkWidget* d = gtk_message_dialog_new(impl->window ? GTK_WINDOW(impl->window) : nullptr, GTK_DIALOG_MODAL,
                                          type, buttons, "%s", text.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    impl->dialogs.push_back(d);
    // Runs a nested GTK loop, so JsCall frames and other events are still handled while the box is
    // open, and a further box may open on top.
    const int r = gtk_dialog_run(GTK_DIALOG(d));
    // Nested boxes return innermost first, so the last entry is the one pushed by this call.
    impl->dialogs.pop_back();
    gtk_widget_destroy(d);
    return r;
}

bool WebView::AskYesNo(const std::string& text) {
    // Closing the box without an answer gives another response code and therefore counts as no, as
    // does CloseDialogs.
    return RunDialog(m_p.get(), GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, text) == GTK_RESPONSE_YES;
}

void WebView::ShowWarning(const std::string& text, const std::string& title) {
    RunDialog(m_p.get(), GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, text, title);
}

void WebView::CloseDialogs() {
    // A response only tells each gtk_dialog_run to end. The list is not changed during this loop,
    // because RunDialog removes its entry later, when its own run returns.
    for (GtkWidget* d : m_p->dialogs) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_NO);
}

}  // namespace plat
