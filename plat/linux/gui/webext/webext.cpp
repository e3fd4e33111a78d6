// The web process's extension: binds the page's JsCall and sends the site's
// requests to our own scheme.
//
// Loaded by WebKit into every web process of the view, with the
// initialisation data "(ss)": the view's JsCall endpoint and the page's
// origin. It links nothing of ours (the wire is header-only) and is built
// without sanitizers, since the web process carries no sanitizer runtime.
//
// JsCall(...) writes one call frame and blocks reading the answer, without
// a time limit (the view may hold a modal box meanwhile). A call too big for
// the wire, or a broken connection, gives undefined; the next call connects
// again.
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>
#include <vector>

#include "plat/linux/gui/jscall_wire.h"

namespace jw = plat::jscall;

namespace {

std::string g_strSocketPath;
std::string g_strOrigin;
int g_fd = -1;

void Disconnect() {
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
}

bool Connect() {
    sockaddr_un a{};
    if (g_strSocketPath.size() >= sizeof a.sun_path) return false;
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, g_strSocketPath.data(), g_strSocketPath.size());
    g_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (g_fd < 0) return false;
    int r;
    while ((r = connect(g_fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        Disconnect();
        return false;
    }
    return true;
}

bool SendAll(const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = send(g_fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool RecvAll(char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = recv(g_fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// One round trip; false when the connection broke or the answer was bad.
bool RoundTrip(const std::string& call, jw::Answer* pAnswer) {
    if (g_fd < 0 && !Connect()) return false;
    std::string frame(4, '\0');
    if (!SendAll(call.data(), call.size()) || !RecvAll(frame.data(), 4)) return false;
    const uint32_t n = jw::GetU32(reinterpret_cast<const unsigned char*>(frame.data()));
    if (n == 0 || n > jw::kMaxFrame) return false;
    frame.resize(4 + size_t(n));
    if (!RecvAll(frame.data() + 4, n)) return false;
    size_t used = 0;
    return jw::DecodeAnswer(reinterpret_cast<const unsigned char*>(frame.data()), frame.size(), pAnswer,
                            &used) == jw::Decode::kDone;
}

JSCValue* OnJsCall(GPtrArray* args, gpointer) {
    JSCContext* ctx = jsc_context_get_current();
    std::vector<jw::Arg> wire;
    for (guint k = 0; k < args->len && k < guint(jw::kMaxArgs); ++k) {
        auto* v = static_cast<JSCValue*>(args->pdata[k]);
        jw::Arg a;
        a.kind = (jsc_value_is_undefined(v) || jsc_value_is_null(v)) ? jw::kArgMissing : jw::kArgValue;
        a.i = jsc_value_to_int32(v);
        if (char* s = jsc_value_to_string(v)) {
            a.s = s;
            g_free(s);
        }
        // A value whose conversion throws (a Symbol, a throwing toString) goes as its empty text.
        jsc_context_clear_exception(ctx);
        wire.push_back(std::move(a));
    }
    std::string call;
    jw::Answer ans;
    if (!jw::EncodeCall(wire, &call)) return jsc_value_new_undefined(ctx);
    if (!RoundTrip(call, &ans)) {
        Disconnect();
        return jsc_value_new_undefined(ctx);
    }
    if (ans.type == jw::kAnswerString) {
        const std::string text = jw::ValidUtf8(ans.s);
        GBytes* b = g_bytes_new(text.data(), text.size());
        JSCValue* v = jsc_value_new_string_from_bytes(ctx, b);
        g_bytes_unref(b);
        return v;
    }
    if (ans.type == jw::kAnswerInteger) return jsc_value_new_number(ctx, ans.i);
    return jsc_value_new_undefined(ctx);
}

JSCValue* OnNothing(GPtrArray*, gpointer) {
    return jsc_value_new_undefined(jsc_context_get_current());
}

void Bind(JSCContext* ctx, const char* name, GCallback fn) {
    JSCValue* f = jsc_value_new_function_variadic(ctx, name, fn, nullptr, nullptr, JSC_TYPE_VALUE);
    jsc_context_set_value(ctx, name, f);
    g_object_unref(f);
}

void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
    // Only the main frame, and only while it shows our own site.
    if (!webkit_frame_is_main_frame(frame)) return;
    const char* uri = webkit_frame_get_uri(frame);
    if (!uri || !jw::IsAtOrigin(uri, g_strOrigin)) return;
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
    Bind(ctx, "JsCall", G_CALLBACK(OnJsCall));
    Bind(ctx, "jsToNative", G_CALLBACK(OnNothing));
    Bind(ctx, "eMsg", G_CALLBACK(OnNothing));
    Bind(ctx, "eShellExec", G_CALLBACK(OnNothing));
    g_object_unref(ctx);
}

gboolean OnSendRequest(WebKitWebPage* page, WebKitURIRequest* req, WebKitURIResponse*, gpointer) {
    const char* uri = webkit_uri_request_get_uri(req);
    const char* main = webkit_web_page_get_uri(page);
    if (!uri || (main && std::strcmp(uri, main) == 0)) return FALSE;  // the main document came as bytes
    if (jw::IsAtOrigin(uri, g_strOrigin)) {
        // "https://host/..." -> "app://host/...", answered by the view's process.
        const std::string app = std::string("app") + (uri + 5);
        webkit_uri_request_set_uri(req, app.c_str());
    }
    return FALSE;
}

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(OnSendRequest), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* ext,
                                                                               const GVariant* data) {
    const gchar* sock = nullptr;
    const gchar* origin = nullptr;
    if (!data || !g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE("(ss)"))) return;
    g_variant_get(const_cast<GVariant*>(data), "(&s&s)", &sock, &origin);
    g_strSocketPath = sock;
    g_strOrigin = origin;
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(OnWindowObjectCleared), nullptr);
    g_signal_connect(ext, "page-created", G_CALLBACK(OnPageCreated), nullptr);
}
