// Helpers of the class library's tests.
#include "kxLib/tests/kxTestDir.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

KxTestDir::KxTestDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kxtest.XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    m_path = made ? std::string(made) + "/" : std::string();
    // Open to everyone, so that a test running as another user can use it.
    if (made) chmod(made, 0777);
}

KxTestDir::~KxTestDir() {
    std::error_code ec;
    if (!m_path.empty()) {
        // Restore write access to everything first: a test may have closed a folder.
        for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec)) chmod(it->path().c_str(), 0777);
        }
        std::filesystem::remove_all(m_path, ec);
    }
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

std::string ReadText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "<missing>";
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

int ForkRunning(int (*body)(void* ctx), void* ctx) {
    pid_t pid = fork();
    if (pid == 0) _exit(body(ctx));
    return pid;
}

int WaitChild(int pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunUnprivileged(int (*body)(void* ctx), void* ctx) {
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
        }
        _exit(body(ctx));
    }
    return WaitChild(pid);
}
