// The main process and the tool modes as real processes, on loopback, each
// in folders of its own: a stand-in page (velmio-role-peer) in place of the
// web view, a stand-in tunnel in place of the tunnel, velmio-fake-pkexec in
// place of pkexec.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kxLib/tests/kxTestDir.h"
#include "plat/clock.h"
#include "plat/process.h"
#include "service/ProcConfig.h"
#include "tests/peer/dnsPeer.h"
#include "tunnel/SetDns.h"

namespace {

using namespace std::chrono_literals;

// The page's log must show this as the first argument of the process that the main process starts.
const char kWebSwitch[] = "/zoqpewnrtyvxmbcuagl5ua";
// Expected on the command line given to pkexec, and passed directly when a test runs the tunnel
// role itself.
const char kTunnelArg[] = "/zoqpewnrtyvxmbcuagl5ub";

// Calls done before looking at the clock, so it runs at least once. done may have effects of its
// own: Page opens its FIFO in it.
bool WaitFor(const std::function<bool()>& done, int ms) {
    const int64_t end = plat::MonotonicMs() + ms;
    while (!done()) {
        if (plat::MonotonicMs() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Turns a missing file into an empty text, so a log can be polled before its writer has created
// it. Where a test expects "", the file may be absent or empty.
std::string Read(const std::string& path) {
    const std::string t = ReadText(path);
    return t == "<missing>" ? "" : t;
}

// Searches the whole file on each try, so text written before the call satisfies it as well.
bool WaitText(const std::string& path, const std::string& needle, int ms = 10000) {
    return WaitFor([&] { return Read(path).find(needle) != std::string::npos; }, ms);
}

size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Moves on by one character and not by the needle's length, so overlapping matches count: "aa"
    // is found twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The lines of text that start with prefix.
std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without its newline is still returned, while a text that ends in a newline
        // yields no empty line after it. An empty prefix selects every line.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
        start = end + 1;
    }
    return out;
}

// The pids a stand-in logged ("argv ... pid N").
std::vector<int> LoggedPids(const std::string& log) {
    std::vector<int> out;
    const std::string text = Read(log);
    // The whole line has to match, so a line whose pid has not been written yet is left out.
    static const std::regex re("^argv .* pid ([0-9]+)$");
    for (const std::string& l : Lines(text, "argv ")) {
        std::smatch m;
        if (std::regex_match(l, m, re)) out.push_back(atoi(m[1].str().c_str()));
    }
    return out;
}

bool PidAlive(int pid) {
    // Signal 0 only asks whether the process exists. EPERM means that it does but belongs to
    // another user. An ended child that has not been reaped still counts as alive.
    return kill(pid, 0) == 0 || errno == EPERM;
}

// One main process of its own instance: product folder, runtime base, the
// stand-in page's log and FIFO, the box log and a resolv.conf of its own.
// With a user it runs as that user (setpriv), its folders given to it.
class MainRun {
public:
    explicit MainRun(uint32_t uid = 0) : m_uid(uid) {
        user = m_dir / "u/";
        mkdir(user.c_str(), 0755);
        product = user + "product/";
        base = user + "run/";
        mkdir(product.c_str(), 0755);
        mkdir(base.c_str(), 0700);
        webLog = user + "web.log";
        tunnelLog = user + "tunnel.log";
        fifo = user + "web.fifo";
        mkfifo(fifo.c_str(), 0600);
        box = user + "box";
        resolv = m_dir / "resolv.conf";
        // Lies beside the user's folder, not in it, and is left out of the chown below, so a main
        // process run as another user cannot rewrite it.
        WriteText(resolv, "nameserver 192.0.2.53\n");
        // Changing owners needs root. Without a user id the folders stay with the account that
        // runs the test.
        if (m_uid && geteuid() == 0) {
            for (const std::string& p : {user, product, base, fifo})
                if (chown(p.c_str(), m_uid, m_uid) != 0) ADD_FAILURE() << p;
        }
    }
    ~MainRun() {
        // Ends the main process before m_dir is removed with the members: SIGTERM and up to 8 s
        // for an orderly end, then SIGKILL, then a last wait to reap it. Release comes last, since
        // the waits and signals use m_proc.
        if (m_proc.pid > 0) {
            if (plat::ProcessRunning(&m_proc)) {
                plat::SignalProcess(m_proc, SIGTERM);
                if (plat::WaitProcess(&m_proc, 8000, nullptr) != 0) plat::SignalProcess(m_proc, SIGKILL);
            }
            plat::WaitProcess(&m_proc, 5000, nullptr);
            plat::ReleaseProcess(&m_proc);
        }
        for (const std::string& log : {webLog, tunnelLog, base + "velmio/tunnel-peer.log"})
            for (int pid : LoggedPids(log))
                if (PidAlive(pid)) kill(pid, SIGKILL);
    }
    std::string Runtime() const { return base + "velmio/"; }

    std::vector<std::string> Env() const {
        // The paths lie in this run's own folders, so two runs share nothing. A second process
        // started with the same list gets the same runtime folder and so counts as the same
        // instance.
        return {"VELMIO_HOME=" + product,
                "HOME=" + user,
                "XDG_RUNTIME_DIR=" + base,
                "VELMIO_LOG_PORT=9",
                "VELMIO_HOME_PAGE_HOST=",
                std::string("VELMIO_WEBVIEW_EXE=") + VELMIO_ROLE_PEER_EXE,
                std::string("VELMIO_TUNNEL_EXE=") + VELMIO_ROLE_PEER_EXE,
                "ROLE_PEER_LOG=" + webLog,
                "ROLE_PEER_TUNNEL_LOG=" + tunnelLog,
                "ROLE_PEER_FIFO=" + fifo,
                "VELMIO_MESSAGE_LOG=" + box,
                "VELMIO_RESOLV_CONF=" + resolv};
    }
    bool Start(const std::vector<std::string>& args = {}, const std::vector<std::string>& extra = {},
               const std::string& exe = VELMIO_EXE) {
        plat::SpawnOptions opt;
        opt.env = Env();
        opt.env.insert(opt.env.end(), extra.begin(), extra.end());
        // The command line grows from the outside in: prefix, setpriv, program, arguments. With a
        // prefix and user 62001 it reads nsenter ... -- setpriv --reuid=62001 ... velmio. nsenter
        // has to come first, as entering the namespaces needs the root rights that setpriv gives
        // up.
        std::vector<std::string> argv = prefix;
        std::string program = prefix.empty() ? exe : prefix[0];
        if (m_uid) {
            const std::string id = std::to_string(m_uid);
            // The program to execute has to be the first word of the command line, so setpriv
            // takes that place only when no prefix stands before it.
            if (prefix.empty()) program = "/usr/bin/setpriv";
            argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                     "--inh-caps=-all"});
        }
        // setpriv replaces itself with this program and keeps its pid, so m_proc signals and waits
        // for the main process itself.
        argv.push_back(exe);
        argv.insert(argv.end(), args.begin(), args.end());
        return plat::SpawnProcess(program, argv, opt, &m_proc) == 0;
    }
    // The exit code, -1 while it still runs after ms.
    int Wait(int ms) {
        int code = -1;
        // A result of -1 also covers a failed wait; the exit code is returned only once the
        // process has ended.
        return plat::WaitProcess(&m_proc, ms, &code) == 0 ? code : -1;
    }
    bool Running() { return plat::ProcessRunning(&m_proc); }
    // Waits until the stand-in page runs (its window is open then).
    bool PageUp() { return WaitText(webLog, "env VELMIO_HOME="); }
    // One line batch the stand-in page sends to the main process.
    bool Page(const std::string& lines) {
        int fd = -1;
        if (!WaitFor(
                [&] {
                    fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    return fd >= 0;
                },
                10000))
            return false;
        const std::string text = lines + "\n";
        // The batch goes out in a single write, so the page gets its lines together; a short write
        // counts as failure.
        const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return ok;
    }
    // The texts of the page's status command (127), in order.
    std::vector<std::string> Statuses() const {
        std::vector<std::string> out;
        // "cmd 127 " is 8 characters long; what remains is the status text, such as "connect:".
        for (const std::string& l : Lines(Read(webLog), "cmd 127 ")) out.push_back(l.substr(8));
        return out;
    }
    // Ends it as the page does: 99, then the page's own end.
    int Quit() {
        // -2 tells a page that could not be reached from a main process that did not end in time,
        // which gives -1.
        if (!Page("99\nexit")) return -2;
        return Wait(10000);
    }

    std::string user, product, base, webLog, tunnelLog, fifo, box, resolv;
    // The program and arguments it is started through ("nsenter ..."); empty: none.
    std::vector<std::string> prefix;

private:
    // Removed when the members are destroyed, after the destructor's body has ended the processes
    // that use it.
    KxTestDir m_dir;
    uint32_t m_uid;
    plat::Process m_proc;
};

std::string Request() {
    // Tests look for this exact text in the tunnel's log after 138, so the main process has to
    // pass the page's request on unchanged.
    return "{\"user\":\"u\",\"pass\":\"secret\",\"connectNode\":[{\"id\":1,\"ip\":\"127.0.0.1\",\"port\":"
           "\"9\"}]}";
}

// ---- roles --------------------------------------------------------------

TEST(MainProcess, NoOrAnUnknownArgumentRunsTheMainProcess) {
    // "/DNS" is here because the tool switches are case-sensitive: "/dns" would run the DNS tool
    // instead.
    const std::vector<std::vector<std::string>> cases = {{}, {"/unknown"}, {"--version"}, {"/DNS"}};
    for (const auto& args : cases) {
        const std::string name = args.empty() ? "(none)" : args[0];
        MainRun run;
        // The page sends 99 by itself and leaves 100 ms later, so the run ends without a command
        // from the test.
        ASSERT_TRUE(run.Start(args, {"ROLE_PEER_SEND=99", "ROLE_PEER_EXIT_AFTER_SEND_MS=100"})) << name;
        EXPECT_EQ(run.Wait(20000), 0) << name;
        EXPECT_EQ(Lines(Read(run.webLog), "argv ").size(), 1u) << name;
        // The space after the switch rules out a longer argument that merely starts with it.
        EXPECT_EQ(Count(Read(run.webLog), std::string("argv ") + kWebSwitch + " "), 1u) << name;
        EXPECT_EQ(Read(run.box), "") << name;
    }
}

TEST(MainProcess, AnUnusableRuntimeFolderIsNamedInABox) {
    MainRun run;
    // A regular file takes the runtime folder's path, so the folder can be neither created nor
    // entered.
    WriteText(run.base + "velmio", "not a folder");
    ASSERT_TRUE(run.Start());
    EXPECT_EQ(run.Wait(20000), 1);
    EXPECT_NE(Read(run.box).find("velmio cannot use its runtime folder "), std::string::npos)
        << Read(run.box);
    EXPECT_EQ(Read(run.webLog), "");  // nothing started
}

TEST(MainProcess, ASecondStartShowsTheFirstAndEnds) {
    MainRun run;
    ASSERT_TRUE(run.Start());
    // The first instance has to be up before the second process starts; otherwise the two would
    // race for the role.
    ASSERT_TRUE(run.PageUp());
    plat::Process p;
    plat::SpawnOptions opt;
    // The same environment names the same runtime folder, which is what makes this a second start
    // and not an instance of its own.
    opt.env = run.Env();
    const int64_t t0 = plat::MonotonicMs();
    ASSERT_EQ(plat::SpawnProcess(VELMIO_EXE, {VELMIO_EXE}, opt, &p), 0);
    int code = -1;
    ASSERT_EQ(plat::WaitProcess(&p, 10000, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_LT(plat::MonotonicMs() - t0, 3000);
    plat::ReleaseProcess(&p);
    // The second process has already ended with 0 by now; what it leaves behind is a 123 that
    // reached the first one's page.
    EXPECT_TRUE(WaitText(run.webLog, "cmd 123 "));
    EXPECT_EQ(LoggedPids(run.webLog).size(), 1u);  // no second page
    EXPECT_TRUE(run.Running());
    EXPECT_EQ(run.Quit(), 0);
    EXPECT_EQ(Read(run.box), "");
}

TEST(MainProcess, InstancesOfTwoRuntimeFoldersLeaveEachOtherAlone) {
    MainRun a, b;
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(a.PageUp());
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(b.PageUp());  // b has swept its own instance's copies by now
    ASSERT_EQ(b.Quit(), 0);   // and once more at its end
    EXPECT_TRUE(a.Running());
    // A living main process is not enough: b's sweeps must also have spared a's page, which runs
    // the same program as b's.
    const std::vector<int> pages = LoggedPids(a.webLog);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(PidAlive(pages[0]));
    EXPECT_EQ(a.Quit(), 0);
    EXPECT_EQ(Read(a.box) + Read(b.box), "");
}

TEST(MainProcess, ThePagesEndAtTheEnd) {
    const struct {
        const char* name;
        std::vector<std::string> env;
        bool box;
    } cases[] = {
        {"ends 1 s after its 99", {"ROLE_PEER_SEND=99", "ROLE_PEER_EXIT_AFTER_SEND_MS=1000"}, false},
        {"stays after its 99", {"ROLE_PEER_SEND=99"}, true},
    };
    for (const auto& c : cases) {
        MainRun run;
        ASSERT_TRUE(run.Start({}, c.env)) << c.name;
        EXPECT_EQ(run.Wait(20000), 0) << c.name;
        const std::vector<int> pages = LoggedPids(run.webLog);
        ASSERT_EQ(pages.size(), 1u) << c.name;
        // The page may end slightly after the main process, so its pid is polled for up to 2 s.
        EXPECT_TRUE(WaitFor([&] { return !PidAlive(pages[0]); }, 2000)) << c.name;
        EXPECT_EQ(Read(run.box).find("退出失败.") != std::string::npos, c.box)
            << c.name << ": " << Read(run.box);
    }
}

TEST(MainProcess, FilesAFailedDeleteLeftAreRemovedWhenTheMarkerIsThere) {
    KxTestDir dir;
    const std::string bin = dir / "bin/";
    const std::string outside = dir / "outside/";
    std::filesystem::create_directories(bin + "sub/deeper");
    std::filesystem::create_directories(outside);
    const std::string exe = bin + "velmio";
    // The files are looked for beside the running program, so a copy in the test's folder keeps
    // the search away from the build's own folder.
    std::filesystem::copy_file(VELMIO_EXE, exe);
    // The marker itself: the program's full path with the suffix added. It is empty, so its
    // presence alone counts, and it has to be gone afterwards too.
    WriteText(exe + ".rreemm", "");
    WriteText(bin + "sub/a.rreemm", "x");
    WriteText(bin + "sub/deeper/b.rreemm", "x");
    WriteText(bin + "keep.txt", "k");
    WriteText(bin + "sub/rreemm", "k");  // not a name ending in ".rreemm"
    WriteText(outside + "c.rreemm", "k");
    // A linked folder inside the searched one: c.rreemm can be reached through it by name but must
    // survive.
    ASSERT_EQ(symlink(outside.c_str(), (bin + "linked").c_str()), 0);
    ASSERT_EQ(symlink((outside + "c.rreemm").c_str(), (bin + "l.rreemm").c_str()), 0);
    MainRun run;
    ASSERT_TRUE(run.Start({}, {"ROLE_PEER_SEND=99", "ROLE_PEER_EXIT_AFTER_SEND_MS=100"}, exe));
    EXPECT_EQ(run.Wait(20000), 0);
    auto exists = [](const std::string& p) {
        struct stat st;
        // lstat looks at the link itself, so l.rreemm is checked as an entry of its own and not
        // through its target.
        return lstat(p.c_str(), &st) == 0;
    };
    EXPECT_FALSE(exists(exe + ".rreemm"));
    EXPECT_FALSE(exists(bin + "sub/a.rreemm"));
    EXPECT_FALSE(exists(bin + "sub/deeper/b.rreemm"));
    EXPECT_TRUE(exists(bin + "keep.txt"));
    EXPECT_TRUE(exists(bin + "sub/rreemm"));
    EXPECT_TRUE(exists(outside + "c.rreemm"));  // behind a link
    EXPECT_TRUE(exists(bin + "l.rreemm"));      // a link is no regular file
    EXPECT_TRUE(exists(exe));
}

TEST(MainProcess, ARootMainRestoresALeftDnsStoreButNotUnderALiveOne) {
    if (geteuid() != 0) GTEST_SKIP() << "the main process restores the DNS store as root only";
    MainRun run;
    // The test process plays the tunnel here: it calls CSetDns directly, on the same resolv.conf
    // and product folder that the main process is given.
    SetDnsEnv env;
    env.resolvConf = run.resolv;
    env.productDir = run.product;
    // Reports no route and no interface, and the flush below does nothing, so the store and the
    // file are the only things that change.
    env.fnBestRoute = [](uint32_t* pIp, std::string* pName) {
        *pIp = 0;
        pName->clear();
    };
    env.fnFlush = [] {};
    CSetDns::SetEnv(&env);
    // What a killed tunnel left: our file in place, the original in the store.
    ASSERT_EQ(CSetDns::SetSystemDns(inet_addr("10.9.9.9"), 0), 0);
    ASSERT_NE(Read(run.resolv).find("10.9.9.9"), std::string::npos);
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.PageUp());
    // No polling is needed: the restore has to be finished by the time the page is up.
    EXPECT_EQ(Read(run.resolv), "nameserver 192.0.2.53\n");
    // Read gives "" for a removed store as well as for an empty one; either way nothing is left to
    // restore.
    EXPECT_EQ(Read(run.product + kDnsResolvStoreFile), "");

    // A tunnel of the running instance changes it again; a second start
    // must leave that alone.
    ASSERT_EQ(CSetDns::SetSystemDns(inet_addr("10.9.9.9"), 0), 0);
    plat::Process p;
    plat::SpawnOptions opt;
    opt.env = run.Env();
    // Also runs as root and could restore the store, so leaving it alone has to come from noticing
    // the live instance.
    ASSERT_EQ(plat::SpawnProcess(VELMIO_EXE, {VELMIO_EXE}, opt, &p), 0);
    int code = -1;
    ASSERT_EQ(plat::WaitProcess(&p, 10000, &code), 0);
    EXPECT_EQ(code, 0);
    plat::ReleaseProcess(&p);
    EXPECT_NE(Read(run.resolv).find("10.9.9.9"), std::string::npos);
    // The store has to survive too, since it holds the original that the running instance still
    // has to put back.
    EXPECT_NE(Read(run.product + kDnsResolvStoreFile), "");
    EXPECT_EQ(run.Quit(), 0);
    CSetDns::SetEnv(nullptr);
}

// ---- tool modes -----------------------------------------------------------

struct ToolRun {
    // Stays -1 when the tool could not be started or did not end within its 20 s.
    int code = -1;
    std::string out, err;
};

ToolRun RunTool(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    KxTestDir dir;
    // Output goes to files and not to pipes, so a tool that prints a lot cannot block while the
    // test waits for it to end.
    const std::string outPath = dir / "out", errPath = dir / "err";
    ToolRun r;
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    plat::SpawnOptions opt;
    opt.stdoutFd = out;
    opt.stderrFd = err;
    opt.env = env;
    opt.env.push_back("VELMIO_LOG_PORT=9");
    std::vector<std::string> argv{VELMIO_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    plat::Process p;
    if (plat::SpawnProcess(VELMIO_EXE, argv, opt, &p) == 0) {
        // After a timeout the tool is killed, and the second wait reaps it before the handle is
        // released.
        if (plat::WaitProcess(&p, 20000, &r.code) != 0) plat::SignalProcess(p, SIGKILL);
        plat::WaitProcess(&p, 5000, nullptr);
        plat::ReleaseProcess(&p);
    }
    close(out);
    close(err);
    // Every role looks for the machine's id first; where it cannot read the
    // machine's UUID it says so on the first line.
    r.out = std::regex_replace(Read(outPath), std::regex("^Could not read the machine UUID[^\n]*\n"), "");
    r.err = Read(errPath);
    return r;
}

TEST(DdnsTool, PacksAndSaysSoUnlessQuiet) {
    KxTestDir dir;
    WriteText(dir / "in.txt", std::string(5000, 'a'));
    const std::string in = dir / "in.txt", out = dir / "out.lsz", missing = dir / "missing.txt";
    // A last argument of "1" silences the box; without it, or with "0", the box appears. With no
    // paths at all both names are empty, which leaves the two spaces in "to  fail".
    const struct {
        std::vector<std::string> args;
        int code;
        std::string box;  // "caption\ttext\n", or empty
    } cases[] = {
        {{"/ddns", in, out, "1"}, 0, ""},
        {{"/ddns", missing, out, "1"}, 1, ""},
        {{"/ddns", in, out}, 0, "ok\tlsz file " + in + " to " + out + " ok.\n"},
        {{"/ddns", missing, out, "0"}, 1, "error\tlsz file" + missing + " to " + out + " fail.\n"},
        {{"/ddns"}, 1, "error\tlsz file to  fail.\n"},
    };
    for (const auto& c : cases) {
        const std::string boxPath = dir / "box";
        // Box and output are removed before each case, so neither can come from the case before.
        unlink(boxPath.c_str());
        unlink(out.c_str());
        const ToolRun r = RunTool(c.args, {"VELMIO_MESSAGE_LOG=" + boxPath});
        const std::string what = c.args.size() > 1 ? c.args[1] + " " + std::to_string(c.args.size()) : "none";
        EXPECT_EQ(r.code, c.code) << what;
        EXPECT_EQ(Read(boxPath), c.box) << what;
        struct stat st;
        // The output file has to exist and hold data exactly when the exit code is 0, so a failed
        // run may not leave a filled one.
        EXPECT_EQ(stat(out.c_str(), &st) == 0 && st.st_size > 0, c.code == 0) << what;
    }
}

TEST(DnsTool, AsksAndPrintsTheAnswer) {
    dnspeer::CDnsPeer peer;
    peer.Set("one.example", dnspeer::Entry{{"203.0.113.7"}, {}, "", 0});
    // Port 0 lets the system pick a free one, which Port() reports once the peer has started.
    ASSERT_EQ(peer.Start(inet_addr("127.0.0.1"), 0), 0);
    const std::string server = "127.0.0.1:" + std::to_string(peer.Port());
    const ToolRun r = RunTool({"/dns", "127.0.0.1:0", "one.example", server});
    EXPECT_EQ(r.code, 0) << r.err;
    // Both printed lines end in a carriage return and a newline. The sent and received bytes
    // appear as upper-case hex, and the address stands before the received ones.
    const std::regex want("[^\r\n]* send domain:one\\.example to " + server +
                          " => [0-9A-F]+\r\n"
                          "[^\r\n]* recv from one\\.example ip:" +
                          server + " recv_data:=> 203\\.0\\.113\\.7 [0-9A-F]+\r\n");
    EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
    // A single query, so the tool neither repeats it nor asks for a second record type.
    ASSERT_EQ(peer.Queries().size(), 1u);
    EXPECT_EQ(peer.Queries()[0].name, "one.example");
}

TEST(DnsTool, ASilentServerTimesOut) {
    dnspeer::CDnsPeer peer;
    dnspeer::Switches sw;
    // The peer still takes the query but sends nothing back, so the tool runs into its own time
    // limit.
    sw.bSilent = true;
    peer.SetSwitches(sw);
    ASSERT_EQ(peer.Start(inet_addr("127.0.0.1"), 0), 0);
    const ToolRun r =
        RunTool({"/dns", "127.0.0.1:0", "one.example", "127.0.0.1:" + std::to_string(peer.Port())});
    // A timeout is a result and not a usage error: the code is 0, and the outcome can be read from
    // the text alone.
    EXPECT_EQ(r.code, 0);
    // An empty prefix keeps all lines: the send line and the timeout line.
    ASSERT_EQ(Lines(r.out, "").size(), 2u) << r.out;
    EXPECT_NE(r.out.find(" recv time out\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("recv from"), std::string::npos);
}

TEST(DnsTool, TheAnswersNameCannotDriveTheTerminal) {
    dnspeer::CDnsPeer peer;  // a name not in the table: NXDOMAIN with the question
    ASSERT_EQ(peer.Start(inet_addr("127.0.0.1"), 0), 0);
    // Holds an escape byte and a bell byte, which a terminal would take as a control sequence. The
    // peer returns the question, so both bytes come back in the answer.
    const std::string name = "a\x1b]0;x\x07z.example";
    const ToolRun r = RunTool({"/dns", "127.0.0.1:0", name, "127.0.0.1:" + std::to_string(peer.Port())});
    EXPECT_EQ(r.code, 0) << r.err;
    // The backslashes are doubled: the tool has to print the four visible characters \x1B in place
    // of the byte.
    EXPECT_NE(r.out.find("recv from a\\x1B]0;x\\x07z.example ip:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" no_get_ip "), std::string::npos) << r.out;
    // Only the send line (the tool's own argument) may hold the raw bytes.
    const std::vector<std::string> recv = Lines(r.out.substr(r.out.find("\r\n") + 2), "");
    ASSERT_FALSE(recv.empty());
    for (char c : recv[0]) EXPECT_FALSE(c == '\x1b' || c == '\x07') << recv[0];
}

TEST(DnsTool, BadCommandLinesGiveTwoOnStandardError) {
    // Each line breaks one thing: arguments are missing, the local address has no port, a host
    // name stands where an address belongs, the port is above 65535 or is 0, the local address
    // cannot be bound, or the name is longer than DNS allows.
    const std::vector<std::vector<std::string>> cases = {
        {"/dns"},
        {"/dns", "127.0.0.1:0", "one.example"},
        {"/dns", "127.0.0.1", "one.example", "127.0.0.1:53"},
        {"/dns", "127.0.0.1:0", "one.example", "localhost:53"},
        {"/dns", "127.0.0.1:0", "one.example", "127.0.0.1:70000"},
        {"/dns", "127.0.0.1:0", "one.example", "127.0.0.1:0"},
        {"/dns", "192.0.2.1:0", "one.example", "127.0.0.1:53"},  // not ours: no bind
        {"/dns", "127.0.0.1:0", std::string(300, 'a'), "127.0.0.1:53"},
    };
    for (const auto& args : cases) {
        std::string what;
        for (const std::string& a : args) what += a.substr(0, 20) + " ";
        const ToolRun r = RunTool(args);
        // Code 2 stands for a command line that cannot be used; a server that stays silent gives
        // 0. Nothing may reach standard output.
        EXPECT_EQ(r.code, 2) << what;
        EXPECT_NE(r.err.find("velmio /dns: "), std::string::npos) << what;
        EXPECT_EQ(r.out, "") << what;
    }
}

TEST(CrashTool, ReadsAtMostItsLimitAndEndsWithZero) {
    KxTestDir dir;
    const std::string big = dir / "big";
    {
        const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Sets the length to 64 MiB (67,108,864 bytes) without writing data, so the file takes
        // almost no disk space.
        ASSERT_EQ(ftruncate(fd, 64ll << 20), 0);  // sparse
        close(fd);
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/crash"}, {"/crash", dir / "missing"}, {"/crash", big}}) {
        const ToolRun r = RunTool(args);
        // No argument, a missing file and a huge one all end with 0; the tool does not report
        // failure through its exit code.
        EXPECT_EQ(r.code, 0) << args.back();
    }
}

// ---- the tunnel through pkexec ---------------------------------------------

// An unused user id: the main process runs as it, with no capabilities.
constexpr uint32_t kPkexecUser = 62001;

// Whether uid, with no groups, may run every one of paths: a build folder
// under a home only its owner enters (root's is 0700) is out of its reach.
bool UserCanRun(uint32_t uid, const std::vector<std::string>& paths) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The order matters: setgroups and setgid need root, which setuid gives up for good. Exit
        // code 2 marks a failed switch and 1 an unreachable program; both make the result false.
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
        // access checks with the real user id, which setuid called as root has changed along with
        // the effective one, so the answer holds for uid.
        for (const std::string& p : paths)
            if (access(p.c_str(), X_OK) != 0) _exit(1);
        _exit(0);
    }
    int status = 0;
    // A failed fork or a child ended by a signal also counts as not being able to run them.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class MainPkexec : public testing::Test {
protected:
    void SetUp() override {
        // Comes before the check below, which itself needs root to switch users. A skip in SetUp
        // keeps the test's body from running.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run the main process as another user";
        if (!UserCanRun(kPkexecUser, {VELMIO_EXE, VELMIO_ROLE_PEER_EXE, VELMIO_FAKE_PKEXEC_EXE}))
            GTEST_SKIP() << "user " << kPkexecUser << " cannot reach the build's programs (" << VELMIO_EXE
                         << "): build in a folder every user may enter";
    }
    static std::vector<std::string> PkexecEnv(const std::string& mode, const MainRun& r) {
        return {std::string("VELMIO_PKEXEC=") + VELMIO_FAKE_PKEXEC_EXE, "FAKE_PKEXEC_MODE=" + mode,
                "FAKE_PKEXEC_LOG=" + r.user + "pkexec.log",
                std::string("FAKE_PKEXEC_EXEC=") + VELMIO_ROLE_PEER_EXE};
    }
    // A tunnel started through pkexec does not get ROLE_PEER_TUNNEL_LOG, so its log is expected in
    // the runtime folder named on its command line.
    std::string PeerLog() { return run.Runtime() + "tunnel-peer.log"; }

    MainRun run{kPkexecUser};
};

TEST_F(MainPkexec, TheTunnelIsStartedWithItsFoldersOnTheCommandLine) {
    ASSERT_TRUE(run.Start({}, PkexecEnv("exec", run)));
    ASSERT_TRUE(run.PageUp());
    // 105 from the page makes the main process start a tunnel, which then gets the same request as
    // 138.
    ASSERT_TRUE(run.Page("105 " + Request()));
    ASSERT_TRUE(WaitText(PeerLog(), "cmd 138 " + Request() + "\n"));
    ASSERT_TRUE(WaitFor([&] { return run.Statuses() == std::vector<std::string>{"connect:"}; }, 10000))
        << Read(run.webLog);

    const std::string id = std::to_string(kPkexecUser);
    const std::vector<std::string> started = Lines(Read(run.user + "pkexec.log"), "pkexec ");
    ASSERT_EQ(started.size(), 1u);
    const std::regex argv("pkexec --disable-internal-agent --keep-cwd " + std::string(VELMIO_EXE) + " " +
                          kTunnelArg + " --for-uid " + id + " --runtime-dir " + run.Runtime() + " --home " +
                          run.product + " --machine-id [^ ]+ ruid " + id);
    EXPECT_TRUE(std::regex_match(started[0], argv)) << started[0];
    // The tunnel has pkexec's environment only: its folders come from argv.
    std::string env = "environ";
    std::vector<std::string> want{"HOME=/root", "PKEXEC_UID=" + id};
    for (const char* name : {"PATH", "LANG", "USER", "LOGNAME", "SHELL", "TERM"})
        if (const char* v = getenv(name)) want.push_back(std::string(name) + "=" + v);
    // The environ line is compared as a whole, so one more variable from the test or the main
    // process would make it differ. The names are sorted to match the order in the log.
    std::sort(want.begin(), want.end());
    for (const std::string& e : want) env += " " + e;
    EXPECT_EQ(Lines(Read(PeerLog()), "environ"), std::vector<std::string>{env});
    EXPECT_NE(Read(PeerLog()).find(" uid " + id + " euid " + id), std::string::npos);

    ASSERT_TRUE(run.Page("106"));
    // The tunnel's own 143 and the control thread's both say "disconnect:".
    EXPECT_TRUE(WaitFor([&] { return run.Statuses().back() == "disconnect:"; }, 10000)) << Read(run.webLog);
    // How many times "disconnect:" appears is left open, since it has two sources; the single
    // "connect:" at the start is fixed.
    const std::vector<std::string> statuses = run.Statuses();
    EXPECT_EQ(statuses[0], "connect:");
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "connect:"), 1);
    EXPECT_NE(Read(run.webLog).find("cmd 131 {"), std::string::npos);
    EXPECT_TRUE(WaitText(PeerLog(), "exit\n"));
    EXPECT_EQ(run.Quit(), 0);
    EXPECT_EQ(Read(run.box), "");
}

TEST_F(MainPkexec, AFailedElevationSaysWhyOnceAndStartsNoMore) {
    const struct {
        const char* name;
        std::string mode;  // the fake's; empty: no pkexec at all
        std::string box;   // a part of the box's text; empty: no box
    } cases[] = {
        {"dismissed", "126", ""},
        {"not authorised", "127", "polkit or its authentication agent is not running"},
        {"no pkexec", "", "pkexec could not start (/nonexistent/pkexec: "},
    };
    for (const auto& c : cases) {
        // A run of its own for each case, so statuses, boxes and logs start empty; the fixture's
        // run is not started here.
        MainRun one{kPkexecUser};
        const std::vector<std::string> env =
            c.mode.empty() ? std::vector<std::string>{"VELMIO_PKEXEC=/nonexistent/pkexec"}
                           : PkexecEnv(c.mode, one);
        ASSERT_TRUE(one.Start({}, env)) << c.name;
        ASSERT_TRUE(one.PageUp()) << c.name;
        ASSERT_TRUE(one.Page("105 " + Request())) << c.name;
        EXPECT_TRUE(WaitFor([&] { return !one.Statuses().empty(); }, 10000)) << c.name;
        // The run is ended before its logs are compared, so a late second status or box would
        // already be in them.
        EXPECT_EQ(one.Quit(), 0) << c.name;
        // The whole list is compared: one "disconnect:", no "connect:" before it and no repeat
        // after it.
        EXPECT_EQ(one.Statuses(), std::vector<std::string>{"disconnect:"}) << c.name;
        // The page gets a 135 in the cases that also show a box; a dismissed prompt produces
        // neither.
        EXPECT_EQ(Count(Read(one.webLog), "cmd 135 "), c.box.empty() ? 0u : 1u) << c.name;
        const std::string box = Read(one.box);
        if (c.box.empty()) {
            EXPECT_EQ(box, "") << c.name;
        } else {
            EXPECT_EQ(Count(box, "velmio needs administrator rights: "), 1u) << c.name << ": " << box;
            EXPECT_NE(box.find(c.box), std::string::npos) << c.name << ": " << box;
        }
        if (!c.mode.empty()) {
            // One start in the log means that the refusal was not followed by another prompt.
            EXPECT_EQ(Lines(Read(one.user + "pkexec.log"), "pkexec ").size(), 1u) << c.name;
        }
    }
}

TEST_F(MainPkexec, ATunnelWaitingForItsPasswordIsSpared) {
    // Past both 5 s checks of the watchdog.
    ASSERT_TRUE(run.Start({}, PkexecEnv("sleep:8000", run)));
    ASSERT_TRUE(run.PageUp());
    ASSERT_TRUE(run.Page("105 " + Request()));
    EXPECT_TRUE(WaitText(PeerLog(), "cmd 138 " + Request() + "\n", 20000)) << Read(run.webLog);
    EXPECT_TRUE(WaitFor([&] { return run.Statuses() == std::vector<std::string>{"connect:"}; }, 10000));
    // Had the watchdog given up on the waiting tunnel and started a new one, there would be a
    // second line here.
    EXPECT_EQ(Lines(Read(run.user + "pkexec.log"), "pkexec ").size(), 1u);
    EXPECT_EQ(run.Quit(), 0);
    EXPECT_EQ(Read(run.box), "");
}

// Runs argv to its end; its exit code.
int RunWait(const std::vector<std::string>& argv) {
    plat::Process p;
    int code = -1;
    if (plat::SpawnProcess(argv[0], argv, plat::SpawnOptions(), &p) != 0) return -1;
    // A command that overruns 20 s is killed and reaped, and -1 is returned, as for one that could
    // not start. Callers compare with 0, so both count as failed steps.
    if (plat::WaitProcess(&p, 20000, &code) != 0) plat::SignalProcess(p, SIGKILL);
    plat::WaitProcess(&p, 5000, nullptr);
    plat::ReleaseProcess(&p);
    return code;
}

// Anonymous network and mount namespaces, held by a process that dies with
// this thread; Enter() is the prefix that runs a program in them.
class HeldNamespaces {
public:
    bool Make() {
        m_pid = fork();
        if (m_pid == 0) {
            // The setting survives the exec below, so the sleeping process does not stay behind
            // when the test dies early.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // unshare replaces itself with sleep under the same pid, so m_pid is the process that
            // holds the namespaces. Private propagation keeps mounts made inside from showing up
            // outside.
            execl("/usr/bin/unshare", "unshare", "--net", "--mount", "--propagation", "private", "sleep",
                  "100000", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready once its network namespace is no longer ours.
        return m_pid > 0 && WaitFor(
                                [&] {
                                    // readlink adds no terminator; the zeroed buffers and the size
                                    // less one supply it for strcmp.
                                    char a[64] = {}, b[64] = {};
                                    const std::string mine = "/proc/self/ns/net";
                                    const std::string its = "/proc/" + std::to_string(m_pid) + "/ns/net";
                                    return readlink(mine.c_str(), a, sizeof a - 1) > 0 &&
                                           readlink(its.c_str(), b, sizeof b - 1) > 0 && strcmp(a, b) != 0;
                                },
                                5000);
    }
    ~HeldNamespaces() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    std::vector<std::string> Enter() const {
        // -n and -m pick the network and mount namespaces of the held process; "--" keeps the
        // options of the program that follows from being read by nsenter.
        return {"/usr/bin/nsenter", "-t", std::to_string(m_pid), "-n", "-m", "--"};
    }
    int Run(std::vector<std::string> argv) const {
        std::vector<std::string> all = Enter();
        all.insert(all.end(), argv.begin(), argv.end());
        return RunWait(all);
    }

private:
    pid_t m_pid = -1;
};

// The real tunnel through a setuid stand-in of pkexec: nothing of the test's
// environment reaches it, so it runs in namespaces of its own with the
// machine's defaults, /etc/resolv.conf a file of the test there.
TEST_F(MainPkexec, ARealRootTunnelServesTheUserThroughASetuidPkexec) {
    HeldNamespaces ns;
    ASSERT_TRUE(ns.Make());
    const std::string resolvText = "nameserver 10.99.0.53\n";
    WriteText(run.resolv, resolvText);
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"/usr/sbin/ip", "link", "set", "lo", "up"},
             {"/usr/sbin/ip", "link", "add", "vd0", "type", "veth", "peer", "name", "vd1"},
             {"/usr/sbin/ip", "link", "set", "vd1", "up"},
             {"/usr/sbin/ip", "addr", "add", "10.99.0.1/24", "dev", "vd0"},
             {"/usr/sbin/ip", "link", "set", "vd0", "up"},
             {"/usr/sbin/ip", "route", "add", "default", "via", "10.99.0.2"},
             {"/usr/bin/mount", "--bind", run.resolv, "/etc/resolv.conf"}})
        ASSERT_EQ(ns.Run(step), 0) << step[0] << " " << step[1] << " " << step[2];

    // pkexec's stand-in, setuid root, where only the user reaches it.
    const std::string bin = run.user + "bin/", pkexec = bin + "pkexec";
    mkdir(bin.c_str(), 0700);
    std::filesystem::copy_file(VELMIO_FAKE_PKEXEC_EXE, pkexec);
    ASSERT_EQ(chown(bin.c_str(), kPkexecUser, kPkexecUser), 0);
    ASSERT_EQ(chown(pkexec.c_str(), 0, 0), 0);
    // Has to follow the chown, because changing the owner of an executable clears its setuid bit.
    ASSERT_EQ(chmod(pkexec.c_str(), 04755), 0);

    const std::string relayLog = run.user + "relay.log";
    const int fd = open(relayLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    plat::Process relay;
    plat::SpawnOptions opt;
    opt.stdoutFd = fd;
    opt.stderrFd = fd;
    std::vector<std::string> argv = ns.Enter();
    argv.insert(argv.end(), {VELMIO_RELAY_PEER_EXE, "--listen", "10.99.0.1:4433", "--probe-ms", "0"});
    ASSERT_EQ(plat::SpawnProcess(argv[0], argv, opt, &relay), 0);
    // The relay has its own copies of the descriptor, so the test's can go once the spawn is done.
    close(fd);
    ASSERT_TRUE(WaitText(relayLog, "listening on"));

    // The user's id and language, which the tunnel finds through --home.
    WriteText(run.product + "config.ini", "[F]\nU=4242\n");
    CProcConfig(CKxStringW(run.product.c_str()), CKxStringW((run.product + "config/").c_str()),
                CKxStringW((run.user + "data/").c_str()))
        .SaveUserConfig("langs", "cn");
    // The test wrote these files as root. They are given to the user after the last write, because
    // the tunnel refuses a home that is not that user's.
    ASSERT_EQ(RunWait({"/usr/bin/chown", "-R", std::to_string(kPkexecUser), run.product}), 0);

    // Set before Start, which builds the command line from it: the main process, and the tunnel
    // started from it, then run inside the namespaces.
    run.prefix = ns.Enter();
    // No mode and no replacement program are given, so the command that pkexec is handed runs as
    // it stands, here velmio's own tunnel.
    ASSERT_TRUE(run.Start({}, {"VELMIO_PKEXEC=" + pkexec, "FAKE_PKEXEC_LOG=" + run.user + "pkexec.log"}));
    ASSERT_TRUE(run.PageUp());
    const std::string request =
        "{\"user\":\"u\",\"pass\":\"p\",\"connect_data\":\"c\",\"isNotUseTun\":\"0\",\"connectNode\":[{"
        "\"id\":1,"
        "\"ip\":\"10.99.0.1\",\"port\":\"4433\",\"name\":\"relay\"}],\"itemdelays\":{\"1\":{\"delay\":5}}}";
    ASSERT_TRUE(run.Page("105 " + request));
    EXPECT_TRUE(WaitText(relayLog, "login accepted", 20000)) << Read(relayLog);
    // 4242 comes from config.ini and "cn" from the saved user setting, so the tunnel has read the
    // folder that --home names.
    EXPECT_NE(Read(relayLog).find("user 4242, language \"cn\""), std::string::npos) << Read(relayLog);
    ASSERT_TRUE(WaitFor([&] { return run.Statuses() == std::vector<std::string>{"connect:"}; }, 20000))
        << Read(run.webLog) << Read(relayLog);
    EXPECT_NE(Read(run.user + "pkexec.log").find(" ruid " + std::to_string(kPkexecUser)), std::string::npos);
    // The root tunnel wrote the user's resolv.conf in its namespace; the
    // user's main process could not have.
    EXPECT_TRUE(
        WaitFor([&] { return Read(run.resolv).find("nameserver 10.77.0.1") != std::string::npos; }, 10000))
        << Read(run.resolv);
    // The tunnel's command endpoint is the user's.
    struct stat st;
    ASSERT_EQ(stat((run.Runtime() + ".").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kPkexecUser);

    ASSERT_TRUE(run.Page("106"));
    EXPECT_TRUE(WaitFor([&] { return run.Statuses().back() == "disconnect:"; }, 10000)) << Read(run.webLog);
    EXPECT_TRUE(WaitText(relayLog, "connection closed by the client", 10000)) << Read(relayLog);
    // The original text has to return exactly, which shows that the tunnel put its change back
    // when it disconnected.
    EXPECT_TRUE(WaitFor([&] { return Read(run.resolv) == resolvText; }, 10000)) << Read(run.resolv);
    EXPECT_EQ(run.Quit(), 0);
    EXPECT_EQ(Read(run.box), "");
    plat::SignalProcess(relay, SIGTERM);
    plat::WaitProcess(&relay, 5000, nullptr);
    plat::ReleaseProcess(&relay);
}

TEST(RootTunnelForAUser, RefusesWhatIsNotThatUsers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tunnel for another user";
    const uint32_t u = kPkexecUser;
    const std::string id = std::to_string(u);
    KxTestDir dir;
    // The link's name has no slash at the end, unlike the folders' names: with one, the path would
    // lead to the target and not to the link itself.
    const std::string run = dir / "run/", home = dir / "home/", rootHome = dir / "roothome/",
                      link = dir / "runlink", open = dir / "open/";
    for (const std::string& p : {run, home, rootHome, open}) mkdir(p.c_str(), 0700);
    // Owned by the right user like run, so the access that others have is the one thing wrong with
    // it.
    chmod(open.c_str(), 0755);
    // rootHome is left out and stays root's, which makes it the other user's home in the cases
    // below.
    for (const std::string& p : {run, home, open}) ASSERT_EQ(chown(p.c_str(), u, u), 0);
    ASSERT_EQ(symlink(run.c_str(), link.c_str()), 0);
    // Each case departs from a valid command line in one point, so a refusal can be traced to that
    // point. In the first, PKEXEC_UID is 62002 while --for-uid says 62001.
    const struct {
        const char* name;
        std::string pkexecUid;
        std::vector<std::string> args;
    } cases[] = {
        {"another user than pkexec's",
         std::to_string(u + 1),
         {"--for-uid", id, "--runtime-dir", run, "--home", home}},
        {"another user's home", id, {"--for-uid", id, "--runtime-dir", run, "--home", rootHome}},
        {"a linked runtime folder", id, {"--for-uid", id, "--runtime-dir", link, "--home", home}},
        {"a runtime folder open to others", id, {"--for-uid", id, "--runtime-dir", open, "--home", home}},
        {"a relative home", id, {"--for-uid", id, "--runtime-dir", run, "--home", "home"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{kTunnelArg};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun r = RunTool(args, {"PKEXEC_UID=" + c.pkexecUid, "VELMIO_TUN_DEVICE=off"});
        // The refusal has to show as exit code 2 with a message on standard error; a tunnel that
        // kept running would leave -1 here.
        EXPECT_EQ(r.code, 2) << c.name;
        EXPECT_NE(r.err.find("velmio: "), std::string::npos) << c.name;
    }
}

}  // namespace
