// The tray icon on GtkStatusIcon (see plat/tray.h). The status icon is the
// one GTK 3 way into an X11 system tray that reports left clicks and double
// clicks apart; its calls are deprecated, hence the pragmas around them.
#include "plat/tray.h"

#include <cairo.h>
#include <gtk/gtk.h>

#include <cmath>

namespace plat {

namespace {

constexpr int kDefaultSize = 22;
constexpr double kPi = 3.14159265358979323846;

GdkPixbuf* DrawImage(const TrayImage& image, int size) {
    if (size < 8) size = kDefaultSize;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(s);
    const double c = size / 2.0;
    const double r = size / 2.0 - 1.0;
    cairo_set_source_rgb(cr, ((image.nRgb >> 16) & 0xFF) / 255.0, ((image.nRgb >> 8) & 0xFF) / 255.0,
                         (image.nRgb & 0xFF) / 255.0);
    cairo_arc(cr, c, c, r, 0, 2 * kPi);
    cairo_fill(cr);
    if (image.nDot >= 0) {
        // Clockwise from the top, just inside the rim.
        const double a = (image.nDot % 6) * kPi / 3.0;
        const double dr = size / 7.0;
        const double x = c + (r - dr - 1.0) * std::sin(a);
        const double y = c - (r - dr - 1.0) * std::cos(a);
        cairo_set_source_rgb(cr, 0.19, 0.19, 0.19);
        cairo_arc(cr, x, y, dr, 0, 2 * kPi);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    GdkPixbuf* pb = gdk_pixbuf_get_from_surface(s, 0, 0, size, size);
    cairo_surface_destroy(s);
    return pb;
}

std::string ValidUtf8(const std::string& s) {
    gchar* v = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
    std::string out = v;
    g_free(v);
    return out;
}

uint32_t Mods(guint state) {
    uint32_t m = 0;
    if (state & GDK_CONTROL_MASK) m |= kTrayModCtrl;
    if (state & GDK_MOD1_MASK) m |= kTrayModAlt;
    if (state & GDK_SHIFT_MASK) m |= kTrayModShift;
    return m;
}

}  // namespace

struct TrayIcon::Impl {
    GtkStatusIcon* icon = nullptr;
    TrayEvents ev;
    TrayImage image;
    int nSize = 0;
    GtkWidget* menu = nullptr;
    guint nMenuIdle = 0;
    int nChosen = 0;  // the item activated in the menu now closing
    // Time of the last left press that was reported, while a second press
    // of a double click may still come.
    guint32 nLastPress = 0;
    bool bPressPending = false;
    // The place last reported, and the checks left while the tray may still
    // resize the icon after taking it (no signal tells of that).
    GdkRectangle lastPlace{};
    int nPlaceChecks = 0;
    guint nPlaceTimer = 0;

    void Redraw() {
        GdkPixbuf* pb = DrawImage(image, nSize);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_from_pixbuf(icon, pb);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_unref(pb);
    }
    // Reports the place when it changed; true when one is known.
    bool ReportPlace() {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GdkRectangle area{};
        const bool bEmbedded = gtk_status_icon_is_embedded(icon);
        const bool bKnown = gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr);
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (!bEmbedded || !bKnown) return false;
        const bool bSame = area.x == lastPlace.x && area.y == lastPlace.y && area.width == lastPlace.width &&
                           area.height == lastPlace.height;
        lastPlace = area;
        if (!bSame && ev.onPlaced) ev.onPlaced(area.x, area.y, area.width, area.height);
        return true;
    }
    // Looks again a few times over the next second and a half.
    void WatchPlace() {
        nPlaceChecks = 6;
        if (nPlaceTimer) return;
        nPlaceTimer = g_timeout_add(
            250,
            [](gpointer p) -> gboolean {
                auto* im = static_cast<TrayIcon::Impl*>(p);
                im->ReportPlace();
                if (--im->nPlaceChecks > 0) return G_SOURCE_CONTINUE;
                im->nPlaceTimer = 0;
                return G_SOURCE_REMOVE;
            },
            this);
    }
    void DestroyMenu() {
        if (nMenuIdle) g_source_remove(nMenuIdle);
        nMenuIdle = 0;
        if (menu) gtk_widget_destroy(menu);
        menu = nullptr;
    }
};

static gboolean OnSizeChanged(GtkStatusIcon*, gint size, gpointer p) {
    auto* impl = static_cast<TrayIcon::Impl*>(p);
    impl->nSize = size;
    impl->Redraw();
    impl->ReportPlace();
    impl->WatchPlace();
    return TRUE;
}

static void OnEmbeddedChanged(GObject*, GParamSpec*, gpointer p) {
    auto* impl = static_cast<TrayIcon::Impl*>(p);
    impl->lastPlace = GdkRectangle{};
    impl->ReportPlace();
    impl->WatchPlace();
}

static gboolean OnButtonPress(GtkStatusIcon*, GdkEventButton* e, gpointer p) {
    auto* impl = static_cast<TrayIcon::Impl*>(p);
    // A copy: the handler may remove the icon, and this with it.
    auto onClick = impl->ev.onClick;
    if (!onClick) return TRUE;
    if (e->button == 1 && e->type == GDK_BUTTON_PRESS) {
        // A double click comes as press, press, double-press: the second
        // press of such a pair is dropped.
        gint nDoubleMs = 400;
        g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &nDoubleMs, nullptr);
        if (impl->bPressPending && e->time - impl->nLastPress <= guint32(nDoubleMs)) {
            impl->bPressPending = false;
            return TRUE;
        }
        impl->nLastPress = e->time;
        impl->bPressPending = true;
        onClick(TrayClick::kLeftDown, Mods(e->state));
    } else if (e->button == 1 && e->type == GDK_2BUTTON_PRESS) {
        impl->bPressPending = false;
        onClick(TrayClick::kLeftDouble, Mods(e->state));
    } else if (e->button == 3 && e->type == GDK_BUTTON_PRESS) {
        onClick(TrayClick::kRightDown, Mods(e->state));
    }
    return TRUE;
}

std::unique_ptr<TrayIcon> TrayIcon::Create(const TrayImage& image, const std::string& tip, TrayEvents events,
                                           std::string* pErr) {
    if (!gdk_display_get_default()) {
        if (pErr) *pErr = "no display";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->ev = std::move(events);
    impl->image = image;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    impl->icon = gtk_status_icon_new();
    gtk_status_icon_set_title(impl->icon, "velmio");
    gtk_status_icon_set_tooltip_text(impl->icon, ValidUtf8(tip).c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    impl->Redraw();
    g_signal_connect(impl->icon, "size-changed", G_CALLBACK(OnSizeChanged), impl.get());
    g_signal_connect(impl->icon, "notify::embedded", G_CALLBACK(OnEmbeddedChanged), impl.get());
    g_signal_connect(impl->icon, "button-press-event", G_CALLBACK(OnButtonPress), impl.get());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(impl->icon, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

TrayIcon::TrayIcon(std::unique_ptr<Impl> p) : m_p(std::move(p)) {}

TrayIcon::~TrayIcon() {
    m_p->DestroyMenu();
    if (m_p->nPlaceTimer) g_source_remove(m_p->nPlaceTimer);
    g_signal_handlers_disconnect_by_data(m_p->icon, m_p.get());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(m_p->icon, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(m_p->icon);
    // The tray learns of the removal only once the display has been told.
    gdk_display_flush(gdk_display_get_default());
}

void TrayIcon::SetImage(const TrayImage& image) {
    m_p->image = image;
    m_p->Redraw();
}

void TrayIcon::SetTip(const std::string& tip) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_tooltip_text(m_p->icon, ValidUtf8(tip).c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
}

bool TrayIcon::IsEmbedded() const {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return gtk_status_icon_is_embedded(m_p->icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

namespace {

struct ItemData {
    TrayIcon::Impl* impl;
    int nId;
};

}  // namespace

void TrayIcon::PopupMenu(const std::vector<TrayMenuItem>& items) {
    Impl* impl = m_p.get();
    impl->DestroyMenu();
    impl->nChosen = 0;
    GtkWidget* menu = gtk_menu_new();
    for (const TrayMenuItem& it : items) {
        GtkWidget* w = it.nId == 0
                           ? gtk_separator_menu_item_new()
                           : gtk_menu_item_new_with_mnemonic(TrayMenuLabel(ValidUtf8(it.strText)).c_str());
        if (it.nId != 0) {
            g_signal_connect_data(
                w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                    auto* d = static_cast<ItemData*>(p);
                    d->impl->nChosen = d->nId;
                }),
                new ItemData{impl, it.nId}, [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); },
                GConnectFlags(0));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    // The menu closes ("deactivate") before its chosen item is activated:
    // it is destroyed from an idle call, after the activation, and only then
    // is the choice handed on (which may remove the icon itself).
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer p) {
                         auto* im = static_cast<TrayIcon::Impl*>(p);
                         if (im->nMenuIdle) return;
                         im->nMenuIdle = g_idle_add(
                             [](gpointer q) -> gboolean {
                                 auto* i2 = static_cast<TrayIcon::Impl*>(q);
                                 i2->nMenuIdle = 0;
                                 i2->DestroyMenu();
                                 const int nId = i2->nChosen;
                                 i2->nChosen = 0;
                                 auto fn = i2->ev.onMenu;
                                 if (nId != 0 && fn) fn(nId);
                                 return G_SOURCE_REMOVE;
                             },
                             im);
                     }),
                     impl);
    impl->menu = menu;
    GdkEvent* e = gtk_get_current_event();
    gtk_menu_popup_at_pointer(GTK_MENU(menu), e);
    if (e) gdk_event_free(e);
}

}  // namespace plat
