// velmio-fake-pkexec: stands in for pkexec in the tests. It appends its argv
// to $FAKE_PKEXEC_LOG, then acts as $FAKE_PKEXEC_MODE says:
//   exec      sets pkexec's environment and execs the program (the default)
//   126, 127  exits so (dismissed; not authorised)
//   sleep:MS  waits MS ms (a password being typed), then execs
// The program is argv after pkexec's own options, or $FAKE_PKEXEC_EXEC in its
// place. Like pkexec it keeps only HOME=/root, PATH, LANG, USER, LOGNAME,
// SHELL, TERM and PKEXEC_UID (the caller's real uid), and the variables a
// test names in $FAKE_PKEXEC_KEEP (comma-separated) for its own stand-ins;
// installed setuid root it runs the program as root.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const char* mode = getenv("FAKE_PKEXEC_MODE");
    const std::string m = mode ? mode : "exec";
    if (const char* log = getenv("FAKE_PKEXEC_LOG")) {
        std::string line = "pkexec";
        for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
        line += " ruid " + std::to_string(getuid()) + "\n";
        int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ssize_t r = write(fd, line.data(), line.size());
            (void)r;
            close(fd);
        }
    }
    if (m == "126") return 126;
    if (m == "127") return 127;
    if (m.rfind("sleep:", 0) == 0) usleep(static_cast<useconds_t>(atoi(m.c_str() + 6)) * 1000);
    int i = 1;
    while (i < argc && strncmp(argv[i], "--", 2) == 0) ++i;
    if (i >= argc) return 127;
    std::vector<std::string> args(argv + i, argv + argc);
    if (const char* exec = getenv("FAKE_PKEXEC_EXEC")) args[0] = exec;
    std::vector<std::string> env{"HOME=/root", "PKEXEC_UID=" + std::to_string(getuid())};
    for (const char* name : {"PATH", "LANG", "USER", "LOGNAME", "SHELL", "TERM"})
        if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    if (const char* keep = getenv("FAKE_PKEXEC_KEEP")) {
        const std::string names = keep;
        for (size_t at = 0; at <= names.size();) {
            size_t end = names.find(',', at);
            if (end == std::string::npos) end = names.size();
            const std::string name = names.substr(at, end - at);
            if (const char* v = name.empty() ? nullptr : getenv(name.c_str())) env.push_back(name + "=" + v);
            at = end + 1;
        }
    }
    if (geteuid() == 0 && setuid(0) != 0) return 127;
    std::vector<char*> a, e;
    for (std::string& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    for (std::string& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    perror("velmio-fake-pkexec: exec");
    return 127;
}
