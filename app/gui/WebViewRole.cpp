// The web-view role, in its module: arguments, the command window and its
// commands, the view.
#include "app/WebViewRole.h"

#include <cstdio>
#include <cstdlib>

#include "app/HideWnd.h"
#include "app/ProcJs.h"
#include "app/RunStage.h"
#include "app/SettingsCmds.h"
#include "app/WkeWebView.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxSystem.h"
#include "plat/process.h"
#include "plat/webview.h"

extern "C" __attribute__((visibility("default"))) int VelmioWebViewRole(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    plat::InitProcess();
    g_nRunStage = 101;
    if (!args.empty() && args[0].size() > 3) g_llStartTimeValue = std::strtoll(args[0].c_str(), nullptr, 10);
    CWkeWebView::Setup setup;
    if (args.size() > 1 && args[1].size() > 4) {
        setup.bTip = true;
        setup.strTipParam = args[1];
    }
    if (plat::GuiInit() != 0) {
        std::fprintf(stderr, "velmio: the page's window needs a display; none could be opened\n");
        WriteLogFileA("web view: no display");
        return 1;
    }
    setup.strExeDir = GetExeDir();
    setup.strProductDir = GetProgramDataDir(u"velmio");
    setup.createCommandWindow = [](plat::Loop* pLoop) {
        return CHideWnd::GetInstance()->Create(kChannelWeb, pLoop) == 1;
    };
    setup.sendToMain = [](int nCmd) { return CHideWnd::GetInstance()->SendToMain(nCmd, nullptr, 0) == 1; };
    setup.getMainPid = [] { return CHideWnd::GetInstance()->GetMainWnd(); };
    setup.onLoopMessage = [](uint32_t nMsg, uintptr_t) {
        if (nMsg == kMsgRunCmdQueue) HideWndRunCmds();
    };
    setup.setRunStage = [](int n) { g_nRunStage = n; };
    setup.onJsCall = [](const std::vector<plat::JsArg>& a) { return CProcJs::OnJs(a); };

    CWkeWebView* pView = CWkeWebView::GetInstance(&setup);
    ConnectProcConfigToMain();  // a "langs" the page saves goes to the main process as 115
    CProcJs::Env env;
    env.sendToMain = [](int32_t nCmd, const void* pData, int32_t nLength) {
        return CHideWnd::GetInstance()->SendToMain(nCmd, pData, nLength);
    };
    env.runJs = [pView](const std::string& script) { pView->RunJs(script); };
    env.pView = pView;
    CProcJs::SetEnv(std::move(env));
    InstallPageCommands();
    HideWndSetCmd(121, [pView](int32_t, CKxMemBuffer*) { pView->OnCommand(121); });
    HideWndSetCmd(122, [pView](int32_t, CKxMemBuffer*) { pView->OnCommand(122); });
    HideWndSetCmd(123, [pView](int32_t, CKxMemBuffer*) { pView->OnCommand(123); });
    HideWndSetCmd(133, [pView](int32_t, CKxMemBuffer*) { pView->CloseWindow(); });
    if (pView->CreateView()) pView->runMessageLoop();
    CHideWnd::GetInstance()->Destroy();
    return 0;
}
