// The toolkit's loop and the message boxes on GTK 3 (see plat/gui.h).
#include "plat/gui.h"

#include <errno.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <clocale>
#include <memory>
#include <string>
#include <thread>

#include "plat/msgbox.h"

namespace plat {

namespace {

struct GuiCall {
    std::function<void()> fn;
};
struct FdWatch {
    std::function<void()> fn;
};
struct Timer {
    std::function<bool()> fn;
};

gboolean RunIdleOnce(gpointer p) {
    auto* c = static_cast<GuiCall*>(p);
    c->fn();
    delete c;
    return G_SOURCE_REMOVE;
}

std::string ValidUtf8(const std::string& s) {
    gchar* v = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
    std::string out = v;
    g_free(v);
    return out;
}

// Inside the loop (a command handler, a timer) the box is shown and goes on
// its answer: a nested loop would run the process's other messages inside
// the handler. Outside the loop (before it, after it, a tool mode) it waits.
std::thread::id g_guiThread;

void DialogBox(const std::string& text, const std::string& caption, MsgIcon icon) {
    if (std::this_thread::get_id() != g_guiThread) {
        // The toolkit is the first thread's: another thread's box is shown
        // from there, without waiting.
        GuiIdle([text, caption, icon] { DialogBox(text, caption, icon); });
        return;
    }
    const GtkMessageType type = icon == MsgIcon::kError  ? GTK_MESSAGE_ERROR
                                : icon == MsgIcon::kInfo ? GTK_MESSAGE_INFO
                                                         : GTK_MESSAGE_OTHER;
    GtkWidget* d = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type, GTK_BUTTONS_OK, "%s",
                                          ValidUtf8(text).c_str());
    gtk_window_set_title(GTK_WINDOW(d), ValidUtf8(caption).c_str());
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
    if (gtk_main_level() > 0) {
        g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show_all(d);
        return;
    }
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    // Let the window's removal reach the display before anything else runs.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace

int GuiInit(bool bX11Only) {
    if (bX11Only) gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return -ENXIO;
    // gtk_init set the user's locale: "%.2f" would print "15,92" under de_DE.
    setlocale(LC_NUMERIC, "C");
    g_guiThread = std::this_thread::get_id();
    SetGuiMessageBox(DialogBox);
    return 0;
}

void GuiRun() {
    gtk_main();
}

void GuiQuit() {
    if (gtk_main_level() > 0) gtk_main_quit();
}

void GuiIdle(std::function<void()> fn) {
    g_idle_add(RunIdleOnce, new GuiCall{std::move(fn)});
}

unsigned GuiWatchFd(int fd, std::function<void()> fn) {
    return g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, fd, G_IO_IN,
        [](gint, GIOCondition, gpointer p) -> gboolean {
            static_cast<FdWatch*>(p)->fn();
            return G_SOURCE_CONTINUE;
        },
        new FdWatch{std::move(fn)}, [](gpointer p) { delete static_cast<FdWatch*>(p); });
}

void GuiUnwatch(unsigned id) {
    if (id) g_source_remove(id);
}

unsigned GuiTimer(int ms, std::function<bool()> fn) {
    return g_timeout_add_full(
        G_PRIORITY_DEFAULT, guint(ms),
        [](gpointer p) -> gboolean {
            return static_cast<Timer*>(p)->fn() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        new Timer{std::move(fn)}, [](gpointer p) { delete static_cast<Timer*>(p); });
}

void GuiScreenSize(int* w, int* h) {
    *w = *h = 0;
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return;
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    if (!m) return;
    GdkRectangle r;
    gdk_monitor_get_workarea(m, &r);
    *w = r.width;
    *h = r.height;
}

void GuiRunLoop(Loop* pLoop, const Loop::Handler& fn) {
    // Shared with the idle call, which may outlive this call when someone
    // else ends the toolkit's loop first.
    struct State {
        Loop* pLoop;
        Loop::Handler fn;
        bool bEnded = false;
    };
    auto st = std::make_shared<State>(State{pLoop, fn});
    auto dispatch = [st] {
        if (st->bEnded) return;
        if (st->pLoop->DispatchReady(st->fn, 0) == 1) {
            st->bEnded = true;
            GuiQuit();
        }
    };
    const unsigned watch = GuiWatchFd(pLoop->Fd(), dispatch);
    GuiIdle(dispatch);
    gtk_main();
    st->bEnded = true;
    GuiUnwatch(watch);
}

}  // namespace plat
