// Helpers of the class library's tests: a fresh temporary folder removed at
// the end, file contents, and running a piece of a test as an unprivileged
// user (the tests run as root in CI, and root ignores file permissions).
#pragma once

#include <string>

// A new folder under the system's temporary folder, removed with all it
// holds when the object goes away. path() ends in "/".
class KxTestDir {
public:
    KxTestDir();
    ~KxTestDir();
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + name; }

private:
    std::string m_path;
};

// Writes / reads a whole file; ReadText gives "<missing>" for no file.
void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);

// Runs body in a forked child as user and group "nobody" (when this process
// is root; else as this user) and returns the child's exit code: body's
// result, or 99 when the user could not be changed.
int RunUnprivileged(int (*body)(void* ctx), void* ctx);

// Forks a child that runs body and exits with its result; returns the pid.
int ForkRunning(int (*body)(void* ctx), void* ctx);
// Waits for a child of ForkRunning; its exit code, or -1.
int WaitChild(int pid);
