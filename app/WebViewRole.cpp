// The web-view role's loader in the executable.
#include "app/WebViewRole.h"

#include <cstdio>

#include "kxLib/kxLog.h"
#include "kxLib/kxSystem.h"
#include "plat/module.h"

// Loads the module's entry point and calls it; the string pointers handed over still belong to
// args, which outlives the call.
int RunWebViewRole(const std::vector<std::string>& args) {
    const std::string path = std::string(CKxStringA(GetExeDir().c_str()).c_str()) + kWebViewModule;
    void* sym = nullptr;
    std::string why;
    if (plat::LoadModuleSymbol(path, kWebViewEntry, &sym, &why) != 0) {
        std::fprintf(stderr, "velmio: the page's window cannot be shown: %s\n", why.c_str());
        WriteLogFileA(("web view: " + path + ": " + why).c_str());
        return 1;
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // The closing null is not counted in argc: two args give argc 2 and three pointers.
    argv.push_back(nullptr);
    return reinterpret_cast<int (*)(int, char**)>(sym)(int(args.size()), argv.data());
}
