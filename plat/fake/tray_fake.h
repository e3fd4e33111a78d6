// Test double of plat/tray.h: an icon without a display that keeps the image
// and tip it was given, records every call and menu, and lets the test click
// it and choose menu items. Create fails while SetTrayAvailable(false).
#pragma once

#include <string>
#include <vector>

#include "plat/tray.h"

namespace plat::fake {

struct FakeTray {
    TrayEvents ev;
    TrayImage image;
    std::string strTip;
    // One line per call: "Create", "Image <rgb hex> <dot>", "Tip <tip>",
    // "Menu <items>" (ids, "-" for a separator), "Remove".
    std::vector<std::string> calls;
    std::vector<std::vector<TrayMenuItem>> menus;  // each menu shown
    bool bRemoved = false;

    std::vector<std::string> TakeCalls();
    // Copies: a handler may remove the icon.
    void Click(TrayClick click, uint32_t nMods = 0) {
        auto fn = ev.onClick;
        fn(click, nMods);
    }
    // The user picks item nId of the menu shown last.
    void Choose(int nId) {
        auto fn = ev.onMenu;
        fn(nId);
    }
};

// The icon made last; it stays readable after its removal (bRemoved) until
// the next Create. Null before any.
FakeTray* LastTray();
void SetTrayAvailable(bool bAvailable);

}  // namespace plat::fake
