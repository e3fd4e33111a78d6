// A test server program run as a process for its program tests: its
// standard output (and, when asked, its standard error) on a pipe, read by
// lines with a time limit, and its end with what it wrote last.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace peer {

class PeerProcess {
public:
    explicit PeerProcess(std::string strExe) : m_strExe(std::move(strExe)) {}
    ~PeerProcess();  // kills a process still running
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Starts the program with args; bStderr puts its standard error on the
    // same pipe.
    bool Start(const std::vector<std::string>& args, bool bStderr = false);

    // The next line of its output, without the newline; false on time-out
    // or end of output.
    bool ReadLine(std::string* line, int nMs);
    // Reads lines until one contains what; false when none does in time.
    bool WaitLine(const std::string& what, int nMs, std::string* line = nullptr);

    // Sends sig and waits for the exit code (-1 when it does not end in
    // time); what it wrote last is then in Rest.
    int Stop(int sig);
    // Waits for its end: the exit code (-1 when killed by a signal); what it
    // wrote last is then in Rest.
    int Wait();

    // Output read but not yet taken as a line.
    const std::string& Rest() const { return m_strBuf; }

private:
    // Reads what the pipe holds, without waiting.
    void Drain();

    std::string m_strExe;
    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_strBuf;
};

// The port of a first line "listening on 127.0.0.1:PORT"; 0 when the line
// does not come in time or is not that.
uint16_t PortOfFirstLine(PeerProcess* p, int nMs);

}  // namespace peer
