// Menu texts of the tray (see plat/tray.h); no toolkit needed.
#include "plat/tray.h"

namespace plat {

std::string TrayMenuLabel(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out += "__";
        } else if (c != '&') {
            out += c;
        } else if (i + 1 < text.size()) {
            // "&&" is a plain "&"; "&X" marks X.
            out += text[i + 1] == '&' ? "&" : "_";
            if (text[i + 1] == '&') ++i;
        }
    }
    return out;
}

}  // namespace plat
