// The tray icon: one icon in the desktop's notification area (an X11 system
// tray), its image and tip, the clicks on it and a popup menu at the pointer.
// Everything here runs on the first thread, inside the toolkit's loop
// (plat/gui.h, opened with GuiInit before Create).
//
// The images are drawn, not loaded: a disc of one colour filling the size
// the tray gives, with, when asked, a dark dot on its rim at one of six
// places, 60 degrees apart clockwise from the top.
//
// Clicks, as the mouse reports them: a left press, then for a double click
// the double click itself (the second press of the pair is not reported); a
// right press. Each carries the Ctrl, Alt and Shift keys held at the time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat {

struct TrayImage {
    uint32_t nRgb = 0x808080;  // 0xRRGGBB
    int nDot = -1;             // 0..5: the dot at nDot * 60 degrees; -1: none
    bool operator==(const TrayImage& o) const { return nRgb == o.nRgb && nDot == o.nDot; }
};

enum class TrayClick { kLeftDown, kLeftDouble, kRightDown };

// Keys held during a click.
inline constexpr uint32_t kTrayModCtrl = 1;
inline constexpr uint32_t kTrayModAlt = 2;
inline constexpr uint32_t kTrayModShift = 4;

struct TrayMenuItem {
    int nId = 0;  // 0: a separator
    // UTF-8. "&X" makes X the item's access key; "&&" is one "&".
    std::string strText;
};

struct TrayEvents {
    std::function<void(TrayClick click, uint32_t nMods)> onClick;
    // An item of the menu was chosen; the menu has closed by then.
    std::function<void(int nId)> onMenu;
    // A tray took the icon, or moved or resized it: its place on the screen.
    std::function<void(int x, int y, int w, int h)> onPlaced;
};

class TrayIcon {
public:
    // Adds the icon. Null when it cannot (no display); *pErr then says why.
    // The icon shows once a tray takes it; without a tray it never does.
    static std::unique_ptr<TrayIcon> Create(const TrayImage& image, const std::string& tip, TrayEvents events,
                                            std::string* pErr);
    // Removes the icon (and an open menu).
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    void SetImage(const TrayImage& image);
    // UTF-8; invalid bytes are shown as U+FFFD.
    void SetTip(const std::string& tip);
    // Shows items as a menu at the pointer, for the click being handled. A
    // menu still open is closed first: one menu at a time.
    void PopupMenu(const std::vector<TrayMenuItem>& items);
    // Whether a tray shows the icon.
    bool IsEmbedded() const;

    struct Impl;

private:
    explicit TrayIcon(std::unique_ptr<Impl> p);
    std::unique_ptr<Impl> m_p;
};

// A menu text with "&" access keys as the toolkit writes it: "&X" -> "_X",
// "&&" -> "&", "_" -> "__"; a lone "&" at the end is dropped.
std::string TrayMenuLabel(const std::string& text);

}  // namespace plat
