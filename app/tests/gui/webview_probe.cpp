// A web-view process for the GUI tests: CWkeWebView on the real window, with
// a test JsCall handler and a driver on stdin/stdout in place of the command
// channel and the main process.
//
// usage: webview_probe <exe folder> <main pid> [tip parameter]
// The folders come from the environment (VELMIO_HOME, XDG_RUNTIME_DIR) and
// the host from VELMIO_PAGE_HOST. The watcher waits for <main pid>.
//
// stdin, one command a line: "121" "122" "123" (the commands), "hide",
// "mini", "close", "state", "js <script>". stdout, one line each: "report
// <text>" for JsCall("report", text), "send <n>" for each command reported to
// the main process, "state <visible> <iconified> <active> <above> <x> <y>
// <w> <h>", and "exit" when the loop has ended.
//
// The page's JsCall names here: "report" (text 1 printed), "echo" (a
// description of every argument: kind, int and length; texts under 64
// bytes too), "big" (a text of int 1 bytes), "int" (int 1 as an integer),
// "undef", "badutf8" (a text with an invalid byte), "ask" (a Yes/No box,
// "asking" printed as it opens, its answer printed as "asked <0|1>"); a
// call without arguments
// answers "argc=0".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/WkeWebView.h"
#include "kxLib/kxSystem.h"
#include "plat/webview.h"

namespace {

CWkeWebView* g_pView = nullptr;

void Out(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

plat::JsAnswer Str(std::string s) {
    plat::JsAnswer a;
    a.type = plat::jscall::kAnswerString;
    a.s = std::move(s);
    return a;
}

plat::JsAnswer OnJsCall(const std::vector<plat::JsArg>& args) {
    const std::string name = args.empty() ? "" : args[0].s;
    auto text = [&](size_t k) { return k < args.size() ? args[k].s : std::string(); };
    auto num = [&](size_t k) { return k < args.size() ? args[k].i : 0; };
    if (name == "report") {
        Out("report " + text(1));
        return {};
    }
    if (name == "echo") {
        std::string d = "argc=" + std::to_string(args.size());
        for (const auto& a : args) {
            d += "|" + std::to_string(a.kind) + "," + std::to_string(a.i) + "," + std::to_string(a.s.size());
            if (a.s.size() < 64) d += "," + a.s;
        }
        return Str(d);
    }
    if (name == "big") return Str(std::string(size_t(num(1) > 0 ? num(1) : 0), 'x'));
    if (name == "int") {
        plat::JsAnswer a;
        a.type = plat::jscall::kAnswerInteger;
        a.i = num(1);
        return a;
    }
    if (name == "badutf8")
        return Str(
            "a\xff"
            "b");
    if (name == "ask") {
        // The box is up before stdin is read again: the next line is handled
        // in the box's own loop.
        Out("asking");
        const std::string answer = g_pView->GetView()->AskYesNo(text(1)) ? "1" : "0";
        Out("asked " + answer);
        return Str(answer);
    }
    if (args.empty()) return Str("argc=0");
    return {};
}

void OnLine(const std::string& line) {
    if (line == "121" || line == "122" || line == "123") {
        g_pView->OnCommand(std::atoi(line.c_str()));
    } else if (line == "hide") {
        g_pView->HideWindow();
    } else if (line == "mini") {
        g_pView->MiniSize();
    } else if (line == "close") {
        g_pView->CloseWindow();
    } else if (line == "state") {
        const plat::WindowState s = g_pView->GetView()->GetState();
        const plat::WindowRect r = g_pView->GetView()->GetRect();
        Out("state " + std::to_string(s.bVisible) + " " + std::to_string(s.bIconified) + " " +
            std::to_string(s.bActive) + " " + std::to_string(s.bKeepAbove) + " " + std::to_string(r.x) + " " +
            std::to_string(r.y) + " " + std::to_string(r.w) + " " + std::to_string(r.h));
    } else if (line.rfind("js ", 0) == 0) {
        g_pView->RunJs(line.substr(3));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: webview_probe <exe folder> <main pid> [tip]\n");
        return 2;
    }
    if (plat::GuiInit() != 0) {
        std::fprintf(stderr, "webview_probe: no display\n");
        return 3;
    }
    CWkeWebView::Setup setup;
    setup.strExeDir = CKxStringW(argv[1]);
    setup.strProductDir = GetProgramDataDir(u"velmio");
    setup.bTip = argc > 3;
    if (setup.bTip) setup.strTipParam = argv[3];
    const int mainPid = std::atoi(argv[2]);
    setup.getMainPid = [mainPid] { return mainPid; };
    setup.sendToMain = [](int n) {
        Out("send " + std::to_string(n));
        return true;
    };
    setup.onJsCall = OnJsCall;
    CWkeWebView view(setup);
    g_pView = &view;
    if (!view.CreateView()) return 4;
    std::string pending;
    const unsigned watch = plat::GuiWatchFd(0, [&pending] {
        char buf[4096];
        const ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) {
            g_pView->CloseWindow();
            return;
        }
        pending.append(buf, size_t(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            OnLine(line);
        }
    });
    view.runMessageLoop();
    plat::GuiUnwatch(watch);
    Out("exit");
    return 0;
}
