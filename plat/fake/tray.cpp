// Test double of the tray icon (plat/fake/tray_fake.h).
#include <cstdio>
#include <memory>

#include "plat/fake/tray_fake.h"

namespace plat {

namespace {
// Stands in for the tray icon by writing down what its owner asks, so a test can read it back.
// Create stores the events, image and tip in a new record held by g_pLast, and the icon's Impl
// only points at that record. Later calls on the icon update the record and append a line to its
// call list. LastTray gives the test the same record.
std::unique_ptr<fake::FakeTray> g_pLast;
bool g_bAvailable = true;

std::string ImageLine(const TrayImage& image) {
    char buf[64];
    // Pads the colour to six hex digits: nRgb 0xFF with nDot 1 gives "Image 0000FF 1".
    snprintf(buf, sizeof buf, "Image %06X %d", static_cast<unsigned>(image.nRgb), image.nDot);
    return buf;
}
}  // namespace

struct TrayIcon::Impl {
    fake::FakeTray* f = nullptr;
};

namespace fake {

std::vector<std::string> FakeTray::TakeCalls() {
    std::vector<std::string> out;
    out.swap(calls);
    return out;
}

FakeTray* LastTray() {
    return g_pLast.get();
}

void SetTrayAvailable(bool bAvailable) {
    g_bAvailable = bAvailable;
}

}  // namespace fake

std::unique_ptr<TrayIcon> TrayIcon::Create(const TrayImage& image, const std::string& tip, TrayEvents events,
                                           std::string* pErr) {
    if (!g_bAvailable) {
        if (pErr) *pErr = "no display";
        // Leaves g_pLast alone, so LastTray still returns the earlier icon's record after a failed
        // Create.
        return nullptr;
    }
    g_pLast = std::make_unique<fake::FakeTray>();
    g_pLast->ev = std::move(events);
    g_pLast->image = image;
    g_pLast->strTip = tip;
    // substr(6) cuts the leading "Image ", giving a line such as "Create 0000FF 1 tip".
    g_pLast->calls.push_back("Create " + ImageLine(image).substr(6) + " " + tip);
    auto impl = std::make_unique<Impl>();
    impl->f = g_pLast.get();
    return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

TrayIcon::TrayIcon(std::unique_ptr<Impl> p) : m_p(std::move(p)) {}

TrayIcon::~TrayIcon() {
    // The record belongs to g_pLast, not to Impl, so these last entries can be read once the icon
    // is gone.
    m_p->f->calls.push_back("Remove");
    m_p->f->bRemoved = true;
}

void TrayIcon::SetImage(const TrayImage& image) {
    m_p->f->image = image;
    m_p->f->calls.push_back(ImageLine(image));
}

void TrayIcon::SetTip(const std::string& tip) {
    m_p->f->strTip = tip;
    m_p->f->calls.push_back("Tip " + tip);
}

void TrayIcon::PopupMenu(const std::vector<TrayMenuItem>& items) {
    // Items with ids 3, 0 and 5 give "Menu 3 - 5"; an empty list gives just "Menu".
    std::string line = "Menu";
    for (const TrayMenuItem& it : items)
        line += it.nId == 0 ? std::string(" -") : " " + std::to_string(it.nId);
    m_p->f->calls.push_back(line);
    m_p->f->menus.push_back(items);
}

bool TrayIcon::IsEmbedded() const {
    return true;
}

}  // namespace plat
