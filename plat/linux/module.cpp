// Loadable modules through the dynamic loader.
#include "plat/module.h"

#include <dlfcn.h>

#include <cerrno>

namespace plat {

int LoadModuleSymbol(const std::string& path, const char* symbol, void** pSymbol, std::string* pWhy) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = dlerror();
        *pWhy = e ? e : "cannot be loaded";
        return -ENOENT;
    }
    void* s = dlsym(h, symbol);
    if (!s) {
        const char* e = dlerror();
        *pWhy = e ? e : "symbol not found";
        return -ENOENT;
    }
    *pSymbol = s;
    return 0;
}

}  // namespace plat
