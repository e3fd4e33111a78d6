// Loadable modules: a part of the program that lives in a shared object of
// its own beside the executable and is loaded only by the role that needs it.
#pragma once

#include <string>

namespace plat {

// Loads the module at path (kept loaded for the life of the process) and
// finds symbol in it. 0 and the address in *pSymbol, or -ENOENT with the
// loader's reason in *pWhy.
int LoadModuleSymbol(const std::string& path, const char* symbol, void** pSymbol, std::string* pWhy);

}  // namespace plat
