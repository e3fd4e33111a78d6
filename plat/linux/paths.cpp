// Linux paths.
#include "plat/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "plat/file.h"

namespace plat {

int ExePath(std::string* out) {
    return ReadLink("/proc/self/exe", out);
}

std::string GetEnv(const char* name) {
    const char* v = getenv(name);
    return v ? std::string(v) : std::string();
}

int HomeDir(std::string* out) {
    std::string home = GetEnv("HOME");
    if (!home.empty() && home[0] == '/') {
        *out = home;
        return 0;
    }
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0) return -rc;
    if (!found || !pw.pw_dir || pw.pw_dir[0] != '/') return -ENOENT;
    *out = pw.pw_dir;
    return 0;
}

std::string ProductDir() {
    std::string dir = GetEnv("VELMIO_HOME");
    if (dir.empty()) {
        std::string xdg = GetEnv("XDG_DATA_HOME");
        while (xdg.size() > 1 && xdg.back() == '/') xdg.pop_back();
        if (xdg.size() > 1 && xdg[0] == '/') {
            dir = xdg;
        } else {
            std::string home;
            if (HomeDir(&home) != 0) return std::string();
            while (!home.empty() && home.back() == '/') home.pop_back();
            if (home.empty()) return std::string();
            dir = home + "/.local/share";
        }
        dir += "/velmio";
    }
    if (dir.back() != '/') dir += '/';
    return dir;
}

}  // namespace plat
