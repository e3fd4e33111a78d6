// Message boxes (see msgbox.h).
#include "plat/msgbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace plat {

namespace {
std::atomic<GuiMessageBoxFn> g_pfnGuiBox{nullptr};
}  // namespace

void SetGuiMessageBox(GuiMessageBoxFn fn) {
    g_pfnGuiBox.store(fn);
}

void MessageBox(const std::string& text, const std::string& caption, MsgIcon icon) {
    const char* log = getenv("VELMIO_MESSAGE_LOG");
    if (log && *log) {
        const std::string line = caption + "\t" + text + "\n";
        int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            // One write with O_APPEND: lines of two processes never mix.
            ssize_t r = write(fd, line.data(), line.size());
            (void)r;
            close(fd);
            return;
        }
    }
    if (GuiMessageBoxFn fn = g_pfnGuiBox.load()) {
        fn(text, caption, icon);
        return;
    }
    fprintf(stderr, "velmio: %s%s: %s\n", icon == MsgIcon::kError ? "error box " : "", caption.c_str(),
            text.c_str());
}

}  // namespace plat
