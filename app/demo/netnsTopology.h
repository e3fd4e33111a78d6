// The five named network namespaces that the tunnel's end-to-end test, its
// namespace demo and its benchmark run in (root only):
//
//  cli (the tunnel)                     gw (ip_forward; 10.77.0.0/24 via 172.31.2.2)
//  velmio0 10.77.0.2 peer 10.77.0.1
//  vc0 172.31.1.2/24 ------------------ vg0 172.31.1.1/24
//  default via 172.31.1.1               vg1 172.31.2.1/24 --- rly:  vr0 172.31.2.2, the relay
//                                                                  (tun mode), rtun0 10.77.0.1
//                                                                  peer 10.77.0.2, ip_forward
//                                       vg2 172.31.3.1/24 --- far:  vf0 172.31.3.2
//                                       vg3 172.31.4.1/24 --- home: vh0 172.31.4.2
//
// The tunnel's own device and the relay's device are made by the programs
// that run there; the topology makes the rest. Every name carries this
// process's id, so runs side by side do not meet. The namespaces are removed,
// with every process in them, when the object goes away and, should this
// process end first (a failed assertion, an abort, a kill), by a watcher
// process that waits for this one to end. Traffic stays inside them.
#pragma once

#include <string>
#include <vector>

// What a program printed (standard output and error) and its exit code.
struct NetnsRunOutput {
    int code = -1;
    std::string text;
};

// The path of the system program `name` in /usr/sbin, /usr/bin, /sbin or
// /bin; name itself when none holds it.
std::string NetnsProgram(const std::string& name);

// Runs argv (argv[0] without a "/" through NetnsProgram) with its output
// captured; at most timeoutMs.
NetnsRunOutput NetnsRun(const std::vector<std::string>& argv, int timeoutMs = 30000);

class CNetnsTopology {
public:
    CNetnsTopology() = default;
    ~CNetnsTopology() { Remove(); }
    CNetnsTopology(const CNetnsTopology&) = delete;
    CNetnsTopology& operator=(const CNetnsTopology&) = delete;

    // Removes the namespaces of earlier runs whose process is gone, starts
    // the watcher and makes the namespaces, links, addresses and routes.
    // Call it before this process starts threads (the watcher is a fork).
    // False with the step that failed.
    bool Build(std::string* why);
    // Kills every process in the namespaces and removes them.
    void Remove();

    const std::string& Cli() const { return m_names[0]; }
    const std::string& Gw() const { return m_names[1]; }
    const std::string& Rly() const { return m_names[2]; }
    const std::string& Far() const { return m_names[3]; }
    const std::string& Home() const { return m_names[4]; }

    // argv run inside namespace ns ("ip netns exec NS ...", which also shows
    // the namespace's own /sys).
    static std::vector<std::string> Exec(const std::string& ns, std::vector<std::string> argv);
    // The main route table of ns as `ip route` prints it.
    static std::string Routes(const std::string& ns);
    // Calls fn with this thread in namespace ns, then moves it back: sockets
    // made in fn belong to ns. False when ns cannot be entered.
    template <class F>
    static bool InNamespace(const std::string& ns, F&& fn) {
        int back = -1;
        if (!Enter(ns, &back)) return false;
        fn();
        return Leave(back);
    }

private:
    static bool Enter(const std::string& ns, int* back);
    static bool Leave(int back);
    bool StartWatcher();

    std::vector<std::string> m_names;
    int m_nWatchPipe = -1;  // the watcher removes the namespaces once it ends
    int m_nDonePipe = -1;   // ends when the watcher has removed them
};
