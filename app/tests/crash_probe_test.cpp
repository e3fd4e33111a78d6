// Crash reports of a real crashing process: crash_probe crashes in every way
// a row says, its reporter writes crash.log (or hands the report to a
// stand-in main process as 151), and the probe dies by its own signal.
//
//   test ──spawns──> crash_probe ROW ──crashes──> handler
//                                                  │ clone + exec, record on fd 3
//                                                  v
//                                         crash_probe <reporter switch>
//                                                  │ 151 / crash.log
//                                                  v
//                            stand-in main (this test) or $VELMIO_HOME/crash.log
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/HideWnd.h"
#include "kxLib/kxConstants.h"
#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxPack.h"
#include "kxLib/kxTea.h"
#include "kxLib/tests/kxTestDir.h"
#include "plat/endpoint.h"
#include "plat/fd.h"
#include "plat/file.h"
#include "plat/process.h"
#include "plat/symbolize.h"

namespace {

// The probe plays both parts: with a row name it crashes, with the reporter switch it writes the
// report. The path is absolute from the build directory, and the row tests also compare it with
// the module path printed in the fault line, so it has to be spelled as the report prints it.
const std::string kProbe = VELMIO_BINARY_DIR "/app/tests/crash_probe";

// Group 1 is the start of the text or a line break, so a match cannot begin in the middle of a
// line. Group 2 is the type and group 3 the elapsed time, which runs straight into the build date
// with no space, as in "time:1234Jul 27 2023 ".
const std::regex kFirstLine(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d type:(\d+) time:(\d+)Jul 27 2023 \r\n)");

// Counts report heads, not files or bytes: two reports appended to one log give 2, while an empty
// log or the "<missing>" marker gives 0.
int CountReports(const std::string& log) {
    return static_cast<int>(
        std::distance(std::sregex_iterator(log.begin(), log.end(), kFirstLine), std::sregex_iterator()));
}

// Runs program with args and the environment of this test (changed with
// setenv first); its exit code (128 + signal when a signal ended it), -1
// when it cannot start or takes longer than a minute.
int RunProgram(const std::string& program, const std::vector<std::string>& args, int stdoutFd = -1) {
    // argv[0] is the program itself by convention, so the caller's args start at argv[1].
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    plat::SpawnOptions options;
    options.stdoutFd = stdoutFd;
    plat::Process p;
    if (plat::SpawnProcess(program, argv, options, &p) != 0) return -1;
    int code = -1;
    // On a timeout the child is killed and waited for once more, so that it is reaped and does not
    // run on into the next test. The code from that second wait is dropped: the caller gets -1,
    // which no 128 + signal expectation can equal.
    if (plat::WaitProcess(&p, 60000, &code) != 0) {
        plat::SignalProcess(p, SIGKILL);
        plat::WaitProcess(&p, -1, &code);
        return -1;
    }
    return code;
}

// The text a tool prints.
std::string Output(const std::string& program, const std::vector<std::string>& args, const KxTestDir& dir) {
    // The file lies in the test's folder itself and not in its tmp folder, so it does not disturb
    // LeftInTmp. It is truncated on each call, so one tool's output cannot be mixed with that of
    // the tool before.
    std::string path = dir / "out.txt";
    int fd = -1;
    if (plat::OpenFile(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, &fd) != 0) return "";
    // The exit code is not looked at. A tool that cannot start leaves the file empty, and the
    // caller notices when its pattern finds nothing.
    RunProgram(program, args, fd);
    plat::CloseFd(fd);
    return ReadText(path);
}

// The section number of .text in an ELF file, as the report prints it.
std::string TextSection(const std::string& elf, const KxTestDir& dir) {
    std::smatch m;
    // -S lists the sections and -W keeps each one on a single line, so that the number and the
    // name can be matched together.
    std::string out = Output("readelf", {"-SW", elf}, dir);
    if (!std::regex_search(out, m, std::regex(R"(\[\s*(\d+)\]\s+\.text\s)"))) return "??";
    char buf[8];
    // readelf prints the number in decimal and the report in two upper-case hex digits: section 14
    // becomes "0E".
    snprintf(buf, sizeof buf, "%02X", atoi(m[1].str().c_str()));
    return buf;
}

// Every test runs the probe with a product folder and temporary folder of
// its own.
class CrashProbe : public ::testing::Test {
protected:
    // The probe and its reporter inherit this environment, so it has to be set before RunProgram.
    // TMPDIR points inside the test's own folder so that whatever the reporter leaves behind can
    // be counted.
    void SetUp() override {
        setenv("VELMIO_HOME", m_home.path().c_str(), 1);
        plat::MakeDir((m_home / "tmp").c_str(), 0700);
        setenv("TMPDIR", (m_home / "tmp").c_str(), 1);
        setenv("VELMIO_PROBE_OUT", (m_home / "fn.txt").c_str(), 1);
    }
    void TearDown() override {
        // The environment belongs to the whole test process, so a variable left set would change
        // the tests that follow. A test that sets a new variable has to add it to this list.
        for (const char* name : {"VELMIO_HOME", "TMPDIR", "VELMIO_PROBE_OUT", "VELMIO_PROBE_RUNTIME",
                                 "VELMIO_PROBE_ANSWER_MS", "VELMIO_PROBE_WAIT_MS", "VELMIO_PROBE_REPORTER",
                                 "VELMIO_PROBE_SWITCH", "VELMIO_PROBE_FOR_UID", "DEBUGINFOD_URLS"})
            unsetenv(name);
    }
    std::string CrashLog() const { return ReadText(m_home / "crash.log"); }
    // Compares with ReadText's marker instead of an empty string, so that an empty crash.log does
    // not pass for a missing one.
    bool NoCrashLog() const { return ReadText(m_home / "crash.log") == "<missing>"; }
    // Folders the reporter left in its temporary folder.
    size_t LeftInTmp() const {
        std::vector<std::string> names;
        plat::ListDir((m_home / "tmp").c_str(), &names);
        return names.size();
    }
    KxTestDir m_home;
};

// ---- one row per way to crash -------------------------------------------------------

struct CrashRow {
    const char* row;
    int signo;
    // The third line of the log without its line end; the test adds the "\r" that getline leaves
    // in place.
    const char* codeLine;
    // This text is pasted into a regular expression, so the parentheses of "(anonymous namespace)"
    // must be escaped in the table.
    const char* function;  // a frame that must be named
    bool probeFaults;      // the fault is in the probe's own function (its address is printed)
    bool overflow;         // the stack is deeper than the report shows
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// CrashRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const CrashRow& row, std::ostream* os) {
    *os << row.row;
}

class CrashRowTest : public CrashProbe, public ::testing::WithParamInterface<CrashRow> {};

TEST_P(CrashRowTest, DiesByItsSignalWithOneWholeReport) {
    const CrashRow& row = GetParam();
    // The sum shows that the handler lets the signal end the process after reporting, instead of
    // exiting by itself. For SIGSEGV, which is 11, RunProgram gives 139.
    EXPECT_EQ(RunProgram(kProbe, {row.row}), 128 + row.signo);
    std::string log = CrashLog();
    ASSERT_EQ(CountReports(log), 1) << log;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, kFirstLine));
    // With the count of 1 above, this makes the report the first thing in the log, with no stray
    // text before it.
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(m[2].str(), "201");

    std::istringstream lines(log);
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    // getline removes the "\n" only, so the "\r" of the report's line ends is still there and is
    // part of what is compared.
    EXPECT_EQ(line, "Exceptions: (23.07.27.51)\r");
    std::getline(lines, line);
    EXPECT_EQ(line, std::string(row.codeLine) + "\r");

    // Fault address = CS:RIP.
    std::smatch fault, rip;
    ASSERT_TRUE(std::regex_search(
        log, fault, std::regex(R"(Fault address:  ([0-9A-F]{16}) ([0-9A-F]{2}):[0-9A-F]{8} (.*)\r\n)")));
    ASSERT_TRUE(std::regex_search(log, rip, std::regex(R"(CS:RIP:0033:([0-9A-F]{16})\r\n)")));
    // The "Fault address" line gives the instruction that crashed, not the memory it touched. For
    // the null row the touched address would not be RIP.
    EXPECT_EQ(fault[1].str(), rip[1].str());
    if (row.probeFaults) {
        // The probe leaves the address of its crashing function as hex text in the file
        // VELMIO_PROBE_OUT names. Reading it back from the run itself works even when the load
        // address changes from run to run.
        uint64_t fn = strtoull(ReadText(m_home / "fn.txt").c_str(), nullptr, 16);
        uint64_t at = strtoull(fault[1].str().c_str(), nullptr, 16);
        EXPECT_GE(at, fn);
        // Both values are unsigned, so an address before the function would wrap to a huge
        // difference and fail here as well. The limit ties the fault to the first bytes of the
        // function and not merely to the right module.
        EXPECT_LE(at - fn, 64u);
        EXPECT_EQ(fault[2].str(), TextSection(kProbe, m_home));
        EXPECT_EQ(fault[3].str(), kProbe);
    }

    // The call stack: the probe's function with its file and line, and
    // (unless the stack is too deep to show) the callers down to main.
    size_t stack = log.find("Show CallStack:\r\n");
    // This has to be an ASSERT, because the substr below adds to stack and npos would make a
    // meaningless offset.
    ASSERT_NE(stack, std::string::npos);
    // 17 is the length of "Show CallStack:\r\n", so frames begins with the first frame line.
    std::string frames = log.substr(stack + 17);
    EXPECT_TRUE(std::regex_search(
        frames, std::regex(std::string(":") + row.function + R"([^\r\n]* \[[^\]]*\]\[\d+\]\r\n)")))
        << frames;
    EXPECT_TRUE(std::regex_search(frames, std::regex(R"(crash_probe\.cpp\]\[\d+\]\r\n)"))) << frames;
    size_t n = 0;
    // Each frame takes one line, so counting line ends counts frames. For the overflow rows
    // exactly 256 also means that nothing follows the call stack in the log.
    for (size_t p = 0; (p = frames.find("\r\n", p)) != std::string::npos; p += 2) ++n;
    if (row.overflow)
        EXPECT_EQ(n, 256u);
    else
        EXPECT_TRUE(std::regex_search(frames, std::regex(R"(:main \[[^\]]*crash_probe\.cpp\]\[\d+\]\r\n)")))
            << frames;
    // The temporary folder must be empty again once the probe has died, whichever way it crashed.
    EXPECT_EQ(LeftInTmp(), 0u);
}

// The null, overflow and kill rows all die by SIGSEGV but need different code lines. An overflow
// faults close to the stack pointer and becomes c00000fd. A signal sent by a process is no memory
// fault, so it keeps its plain number, 0000000b for 11, just as abort gives 00000006.
const CrashRow kRows[] = {
    {"null", SIGSEGV, "Exception Code :c0000005 ACCESS_VIOLATION(读写非法内存)", "probe_null_write", true,
     false},
    {"abort", SIGABRT, "Exception Code :00000006 Aborted", "\\(anonymous namespace\\)::ProbeAbort", false,
     false},
    {"divide", SIGFPE, "Exception Code :c0000094 INT_DIVIDE_BY_ZERO(整数除0异常)", "probe_divide", true,
     false},
    {"ud2", SIGILL, "Exception Code :c000001d ILLEGAL_INSTRUCTION(线程视图执行无效指令)",
     "\\(anonymous namespace\\)::ProbeUd2", true, false},
    {"int3", SIGTRAP, "Exception Code :80000003 BREAKPOINT(遇到一个断点)",
     "\\(anonymous namespace\\)::ProbeInt3", true, false},
    {"bus", SIGBUS,
     "Exception Code :c0000006 IN_PAGE_ERROR(线程视图访问未加载的虚拟内存页或者不能加载的虚拟内存页)",
     "\\(anonymous namespace\\)::ProbeTouch", true, false},
    {"overflow", SIGSEGV, "Exception Code :c00000fd STACK_OVERFLOW(栈溢出)",
     "\\(anonymous namespace\\)::ProbeRecurse", false, true},
    {"overflow_thread", SIGSEGV, "Exception Code :c00000fd STACK_OVERFLOW(栈溢出)",
     "\\(anonymous namespace\\)::ProbeRecurse", false, true},
    {"kill", SIGSEGV, "Exception Code :0000000b Segmentation fault", "\\(anonymous namespace\\)::ProbeKill",
     false, false},
};

// The row name becomes part of the test's name, so it has to be unique in the table and made of
// letters, digits and underscores only, or GoogleTest refuses it.
INSTANTIATE_TEST_SUITE_P(Rows, CrashRowTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<CrashRow>& info) {
                             return std::string(info.param.row);
                         });

TEST_F(CrashProbe, RegistersHoldTheValuesLoadedBeforeTheFault) {
    EXPECT_EQ(RunProgram(kProbe, {"null"}), 128 + SIGSEGV);
    std::string log = CrashLog();
    // Each register has a pattern of its own, so two registers swapped in the report would be
    // noticed. The values are searched with all 16 digits, which also checks the leading zero of
    // R8 and R9. RIP and RSP are left out because their values depend on the run.
    const char* want[] = {"RAX:1111111111111111", "RBX:2222222222222222", "RCX:3333333333333333",
                          "RDX:4444444444444444", "RSI:5555555555555555", "RDI:6666666666666666",
                          "R8:0808080808080808",  "R9:0909090909090909",  "R10:1010101010101010",
                          "R11:1212121212121212", "R12:1313131313131313", "R13:1414141414141414",
                          "R14:1515151515151515", "R15:1616161616161616", "RBP:7777777777777777"};
    for (const char* w : want) EXPECT_NE(log.find(w), std::string::npos) << w;
}

// ---- under load -----------------------------------------------------------------------

TEST_F(CrashProbe, AllocatorLockedByAnotherThreadStillGivesTheReport) {
#ifdef VELMIO_SANITIZED
    GTEST_SKIP() << "the sanitizers' allocator cannot be replaced by the probe's";
#endif
    // A handler that allocated memory here would wait for a lock that is not released. RunProgram
    // would then kill the probe after a minute and return -1, so a hang shows up as a wrong exit
    // code.
    EXPECT_EQ(RunProgram(kProbe, {"held_malloc"}), 128 + SIGSEGV);
    EXPECT_EQ(CountReports(CrashLog()), 1);
}

TEST_F(CrashProbe, TwoThreadsCrashingAtOnceGiveOneReport) {
    // Whichever thread comes first, the other must neither add a second report nor end the process
    // before the first report is written.
    EXPECT_EQ(RunProgram(kProbe, {"two_threads"}), 128 + SIGSEGV);
    EXPECT_EQ(CountReports(CrashLog()), 1);
}

// ---- delivery to the main process --------------------------------------------------------

// The main process's window as far as a crashing child needs it: takes one
// command and answers 8088, or stays silent.
class CStandInMain {
public:
    // When the listener cannot be set up, no thread is started and the object stays idle. The
    // tests therefore assert Listening() before they run the probe.
    explicit CStandInMain(const std::string& folder, bool answer) : m_answer(answer) {
        if (plat::StreamListen(folder, kChannelMain, plat::kNoUid, &m_listen) != 0) return;
        m_thread = std::thread([this] { Serve(); });
    }
    // The order matters: the flag ends the loop, the join waits until the thread has stopped using
    // the listening descriptor, and only then is it closed. Closed earlier, its number could be
    // reused while the thread still waits on it.
    ~CStandInMain() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        plat::CloseFd(m_listen);
    }
    bool Listening() const { return m_listen >= 0; }
    int32_t cmd = 0;
    std::string data;
    // The server thread fills cmd and data before it sets this flag, and the flag is atomic. A
    // test may therefore read those two plain fields once it has seen got as true.
    std::atomic<bool> got{false};

private:
    void Serve() {
        while (!m_stop) {
            // The wait is short so that the loop comes back to look at m_stop; a blocking accept
            // would keep the destructor's join from returning.
            if (plat::WaitReadable(m_listen, 100) <= 0) continue;
            int c = -1;
            if (plat::EndpointAccept(m_listen, &c) != 0) continue;
            uint8_t head[8];
            // A message is a 4-byte command, a 4-byte length in the machine's byte order, and then
            // that many bytes. If either part is cut short, got stays false and no answer goes
            // out.
            if (plat::StreamReadFull(c, head, 8, 30000) == 8) {
                memcpy(&cmd, head, 4);
                uint32_t n = 0;
                memcpy(&n, head + 4, 4);
                data.resize(n);
                if (plat::StreamReadFull(c, data.data(), n, 30000) == static_cast<long>(n)) {
                    // Set before the answer is sent, so a reporter that goes on as soon as it is
                    // answered cannot finish ahead of the flag the test looks at.
                    got = true;
                    uint32_t answer = kHideWndAnswer;
                    if (m_answer) plat::StreamWriteAll(c, &answer, 4, 1000);
                }
            }
            // A silent main keeps the connection until the reporter gives up.
            while (!m_answer && !m_stop && plat::WaitReadable(c, 100) <= 0) {
            }
            // The loop then goes back to accepting, so a second connection would overwrite cmd and
            // data.
            plat::CloseFd(c);
        }
    }
    bool m_answer;
    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class CrashDelivery : public CrashProbe {
protected:
    void SetUp() override {
        CrashProbe::SetUp();
        plat::MakeDir((m_home / "run").c_str(), 0700);
        m_runtime = m_home / "run/";
        setenv("VELMIO_PROBE_RUNTIME", m_runtime.c_str(), 1);
    }
    std::string m_runtime;
};

TEST_F(CrashDelivery, AChildSendsTheReportToTheMainProcess) {
    CStandInMain main(m_runtime, true);
    ASSERT_TRUE(main.Listening());
    EXPECT_EQ(RunProgram(kProbe, {"null", "child"}), 128 + SIGSEGV);
    // An ASSERT, because cmd and data mean nothing until a whole message has arrived.
    ASSERT_TRUE(main.got);
    EXPECT_EQ(main.cmd, 151);
    EXPECT_TRUE(std::regex_search(main.data, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d type:201 time:)")))
        << main.data.substr(0, 80);
    EXPECT_NE(main.data.find("probe_null_write"), std::string::npos);
    // A report that the main process has answered must not be written to the log a second time.
    EXPECT_TRUE(NoCrashLog());
}

TEST_F(CrashDelivery, ASilentMainProcessGetsItInTheCrashLogAfterTheLimit) {
    CStandInMain main(m_runtime, false);
    ASSERT_TRUE(main.Listening());
    // Shortens the reporter's wait for an answer, so that the test does not have to sit through
    // the normal limit.
    setenv("VELMIO_PROBE_ANSWER_MS", "300", 1);
    EXPECT_EQ(RunProgram(kProbe, {"null", "child"}), 128 + SIGSEGV);
    // The report did arrive in full; what is missing is the answer. Delivery without an answer
    // does not count, so the same report also ends up in the log.
    EXPECT_TRUE(main.got);
    EXPECT_EQ(CountReports(CrashLog()), 1);
}

TEST_F(CrashDelivery, NoMainProcessGivesTheCrashLogAtOnce) {
    // The runtime folder exists but nobody listens in it. The steady clock is used because a
    // change of the system time must not alter the measured span.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunProgram(kProbe, {"null", "child"}), 128 + SIGSEGV);
    // Well under the 5 s a main process would have to answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
    EXPECT_EQ(CountReports(CrashLog()), 1);
}

TEST_F(CrashDelivery, TheMainProcessWritesItsOwnReportToTheCrashLog) {
    EXPECT_EQ(RunProgram(kProbe, {"null", "main"}), 128 + SIGSEGV);
    EXPECT_EQ(CountReports(CrashLog()), 1);
}

TEST_F(CrashDelivery, ARootProcessForAUserGivesThatUserTheCrashLog) {
    // Giving a file to another user takes root rights, so without them the owner checked below
    // could not come about.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    setenv("VELMIO_PROBE_FOR_UID", "65534", 1);
    EXPECT_EQ(RunProgram(kProbe, {"null"}), 128 + SIGSEGV);
    plat::PathInfo info;
    ASSERT_EQ(plat::StatPath((m_home / "crash.log").c_str(), &info), 0);
    EXPECT_EQ(info.uid, 65534u);
    EXPECT_EQ(CountReports(CrashLog()), 1);
}

// ---- symbols from the pack --------------------------------------------------------------

// A stripped copy of the probe, its debug file kept elsewhere, and (when
// asked) the pack of that debug file beside the copy.
class CrashSymbols : public CrashProbe {
protected:
    void SetUp() override {
        CrashProbe::SetUp();
        plat::MakeDir((m_home / "bin").c_str(), 0700);
        plat::MakeDir((m_home / "dbg").c_str(), 0700);
        m_copy = m_home / "bin/crash_probe";
        m_debug = m_home / "dbg/crash_probe.debug";
        // The debug file is made first because --add-gnu-debuglink reads it to store its name and
        // checksum in the copy. It lies in dbg and not beside the copy in bin, so following that
        // link next to the program finds nothing and names have to come from the pack.
        ASSERT_EQ(RunProgram("objcopy", {"--only-keep-debug", kProbe, m_debug}), 0);
        ASSERT_EQ(RunProgram("strip", {"--strip-all", "-o", m_copy, kProbe}), 0);
        ASSERT_EQ(RunProgram("objcopy", {"--add-gnu-debuglink=" + m_debug, m_copy}), 0);
    }
    // The pack's name is the program's path with "2.res" appended, here bin/crash_probe2.res.
    // PackFile takes wide paths and returns 1 on success.
    bool Pack(const std::string& debug) {
        return PackFile(KxUtf8ToWide(debug.c_str()), KxUtf8ToWide((m_copy + "2.res").c_str())) == 1;
    }
    std::string Frames() {
        EXPECT_EQ(RunProgram(m_copy, {"null"}), 128 + SIGSEGV);
        std::string log = CrashLog();
        EXPECT_EQ(CountReports(log), 1);
        size_t at = log.find("Show CallStack:");
        // Without a call stack the result is empty. That still fails ExpectNoProbeNames, whose
        // searches for names would pass on empty text but whose pattern needs at least one
        // unresolved frame.
        return at == std::string::npos ? "" : log.substr(at);
    }
    void ExpectNoProbeNames(const std::string& frames) {
        EXPECT_EQ(frames.find("probe_null_write"), std::string::npos) << frames;
        EXPECT_EQ(frames.find("RunRow"), std::string::npos) << frames;
        EXPECT_EQ(frames.find("crash_probe.cpp"), std::string::npos) << frames;
        // The probe's frames print where they are instead.
        EXPECT_TRUE(std::regex_search(
            frames, std::regex(" Call SymGetLineFromAddr64 address:  [0-9A-F]{16} [0-9A-F]{2}:[0-9A-F]{8} " +
                               m_copy + R"( error:[0-9a-f]{8}\r\n)")))
            << frames;
        // Holds for a refused pack too: whatever was unpacked to check it must be gone again.
        EXPECT_EQ(LeftInTmp(), 0u);
    }
    std::string m_copy, m_debug;
};

TEST_F(CrashSymbols, ThePackGivesNamesAndLines) {
    ASSERT_TRUE(Pack(m_debug));
    std::string frames = Frames();
    EXPECT_TRUE(std::regex_search(frames, std::regex(R"(:probe_null_write \[\]\[0\]\r\n)"))) << frames;
    EXPECT_TRUE(std::regex_search(frames, std::regex(R"(:main \[[^\]]*crash_probe\.cpp\]\[\d+\]\r\n)")))
        << frames;
    EXPECT_EQ(LeftInTmp(), 0u);
}

TEST_F(CrashSymbols, WithoutAPackFramesShowModuleSectionAndOffset) {
    ExpectNoProbeNames(Frames());
}

TEST_F(CrashSymbols, ADamagedPackGivesNoNames) {
    ASSERT_TRUE(Pack(m_debug));
    std::string pack = ReadText(m_copy + "2.res");
    // One flipped bit in the middle leaves the size as it was, so the damage can be noticed from
    // the content alone.
    pack[pack.size() / 2] ^= 0x20;
    WriteText(m_copy + "2.res", pack);
    ExpectNoProbeNames(Frames());
}

TEST_F(CrashSymbols, APackWithAWrongTagGivesNoNames) {
    // The pack's layers over a record whose tag is off by one bit.
    std::string content = ReadText(m_debug);
    // The record starts with three 32-bit words, the last of them the content's size, and the
    // debug file follows right behind these 12 bytes.
    std::string record(12, '\0');
    const uint32_t words[3] = {7, kx::kPackedFileTag ^ 1, static_cast<uint32_t>(content.size())};
    memcpy(record.data(), words, sizeof words);
    record += content;
    CKxMemBuffer m;
    m.SetSize(static_cast<int>(record.size()));
    memcpy(m.GetData(), record.data(), record.size());
    m.Rewind();
    ASSERT_EQ(m.Compress(1), 1);
    std::string pack(reinterpret_cast<const char*>(m.GetData()), static_cast<size_t>(m.GetSize()));
    // This step works on the compressed bytes, so it must come after Compress. It covers the first
    // kPackedFileHeadBytes, or the whole pack if that is shorter, and leaves the rest as it is.
    TeaDecryptBuffer(pack.data(), std::min<int>(static_cast<int>(pack.size()), kx::kPackedFileHeadBytes),
                     kx::kPackedFileKey, 1);
    WriteText(m_copy + "2.res", pack);
    ExpectNoProbeNames(Frames());
}

TEST_F(CrashSymbols, AnotherBuildsDebugFileGivesNoNamesNotWrongOnes) {
    // The same symbols under another build id: what a pack of another build
    // looks like to the check, which alone keeps its names out.
    std::string id = plat::ElfBuildId(m_debug);
    // 40 hex digits are a build id of 20 bytes; the loop below relies on an even number of digits.
    ASSERT_EQ(id.size(), 40u);
    std::string raw;
    for (size_t i = 0; i < id.size(); i += 2)
        raw += static_cast<char>(strtol(id.substr(i, 2).c_str(), nullptr, 16));
    std::string bytes = ReadText(m_debug);
    // The file holds the id as raw bytes and not as hex text, so each pair of digits was turned
    // into one byte first: "0a1b" is searched as 0x0A 0x1B.
    size_t at = bytes.find(raw);
    ASSERT_NE(at, std::string::npos);
    bytes[at] ^= 0x01;
    std::string other = m_home / "dbg/other.debug";
    WriteText(other, bytes);
    // Makes sure the changed byte really belongs to the id that ElfBuildId reads, and not to an
    // equal run of bytes elsewhere in the file.
    ASSERT_NE(plat::ElfBuildId(other), id);
    ASSERT_TRUE(Pack(other));
    ExpectNoProbeNames(Frames());
}

TEST_F(CrashSymbols, NoDebugServerIsAsked) {
    // Non-blocking, so that the accept at the end returns at once when nobody has connected.
    // Close-on-exec keeps the probe from inheriting the listener.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is 0, so the kernel picks a free one; getsockname then tells which,
    // for the URL.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 8), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    setenv("DEBUGINFOD_URLS", url.c_str(), 1);
    // No pack is made here, so symbols are missing, which is when a debuginfod client would turn
    // to the servers in DEBUGINFOD_URLS.
    ExpectNoProbeNames(Frames());
    // The kernel completes connections into the listen queue without an accept, so one look after
    // the run is enough to see an attempt made during it.
    int c = accept(s, nullptr, nullptr);
    EXPECT_LT(c, 0) << "the reporter connected to " << url;
    if (c >= 0) close(c);
    close(s);
}

// ---- when the reporter fails -------------------------------------------------------------

void ExpectShortReport(const std::string& log) {
    ASSERT_EQ(CountReports(log), 1) << log;
    EXPECT_NE(
        log.find(
            "\r\nExceptions: (23.07.27.51)\r\nException Code :c0000005 ACCESS_VIOLATION(读写非法内存)\r\n"),
        std::string::npos)
        << log;
    // The short report gives the address without looking it up: section and offset are zero and
    // the module is empty. The registers are still complete, and there is no call stack.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(Fault address:  [0-9A-F]{16} 00:00000000 \r\n)")))
        << log;
    EXPECT_NE(log.find("RAX:1111111111111111\r\n"), std::string::npos);
    EXPECT_NE(log.find("R15:1616161616161616\r\n"), std::string::npos);
    EXPECT_EQ(log.find("Show CallStack"), std::string::npos);
}

TEST_F(CrashProbe, AMissingReporterGivesTheShortReport) {
    // The path names nothing, so starting the reporter fails and the handler has to write the
    // report itself.
    setenv("VELMIO_PROBE_REPORTER", (m_home / "no-such-reporter").c_str(), 1);
    EXPECT_EQ(RunProgram(kProbe, {"null"}), 128 + SIGSEGV);
    ExpectShortReport(CrashLog());
}

TEST_F(CrashProbe, NeitherTheReporterNorTheHandlerWritesThroughALinkOrASecondName) {
    // What a process of another user could leave at the crash log's name in
    // a folder of its own, with a root process's report going there.
    struct Way {
        const char* name;
        bool reporter;  // else the handler's own short report
        bool hardLink;  // else a symbolic link
    } ways[] = {
        {"link, reporter", true, false},
        {"link, handler", false, false},
        {"second name, reporter", true, true},
        {"second name, handler", false, true},
    };
    const std::string precious = m_home / "precious";
    for (const Way& w : ways) {
        // Clears the link of the round before, since link and symlink fail when the name exists.
        // For a hard link this removes the second name only, and the file behind it stays.
        unlink((m_home / "crash.log").c_str());
        // Written anew in each round, so that damage done in one way of writing is not blamed on
        // the next.
        std::ofstream(precious, std::ios::binary | std::ios::trunc) << "keep";
        if (w.hardLink)
            ASSERT_EQ(link(precious.c_str(), (m_home / "crash.log").c_str()), 0) << w.name;
        else
            ASSERT_EQ(symlink(precious.c_str(), (m_home / "crash.log").c_str()), 0) << w.name;
        // The rounds alternate between reporter and handler, so the variable set in one round has
        // to be removed again for the next.
        if (w.reporter)
            unsetenv("VELMIO_PROBE_REPORTER");
        else
            setenv("VELMIO_PROBE_REPORTER", (m_home / "no-such-reporter").c_str(), 1);
        EXPECT_EQ(RunProgram(kProbe, {"null"}), 128 + SIGSEGV) << w.name;
        // The whole content is compared, so an appended report is noticed just like an overwritten
        // file.
        EXPECT_EQ(ReadText(precious), "keep") << w.name;
    }
}

TEST_F(CrashProbe, AHangingReporterIsKilledAndGivesTheShortReport) {
    setenv("VELMIO_PROBE_SWITCH", "--hang", 1);
    // Shortens the handler's patience with its reporter. If it waited without a limit, RunProgram
    // would end the probe after a minute and return -1 instead of the signal's code.
    setenv("VELMIO_PROBE_WAIT_MS", "500", 1);
    EXPECT_EQ(RunProgram(kProbe, {"null"}), 128 + SIGSEGV);
    ExpectShortReport(CrashLog());
}

TEST_F(CrashProbe, AReporterStartedByHandWritesNothing) {
    // Started this way the reporter has no crashing process behind it. It ends with 2, the same
    // code as in the parent test below.
    EXPECT_EQ(RunProgram(kProbe, {kx::kCrashReporterSwitch}), 2);
    EXPECT_TRUE(NoCrashLog());
}

TEST_F(CrashProbe, AReporterServesOnlyItsParent) {
    // The socket's other end is this process; the reporter's parent is an
    // intermediate child.
    int sv[2];
    // SOCK_SEQPACKET keeps message boundaries, which the record needs because it is sent as
    // separate messages. Both ends close on exec; the copy that dup2 makes at descriptor 3 does
    // not carry that flag, so it is the one the reporter receives.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    pid_t middle = fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        pid_t reporter = fork();
        if (reporter == 0) {
            dup2(sv[1], 3);
            execl(kProbe.c_str(), kProbe.c_str(), kx::kCrashReporterSwitch, static_cast<char*>(nullptr));
            // 127 for a failed exec and 126 for a failed fork or wait differ from the 2 expected
            // below, so a broken setup is not taken for a refusal. The children leave with _exit
            // so that they do not run the test program's exit handlers or flush its buffers twice.
            _exit(127);
        }
        int status = 0;
        if (reporter < 0 || waitpid(reporter, &status, 0) != reporter || !WIFEXITED(status)) _exit(126);
        _exit(WEXITSTATUS(status));
    }
    close(sv[1]);
    int status = 0;
    ASSERT_EQ(waitpid(middle, &status, 0), middle);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    // Kept open until the reporter has ended, so that its refusal does not come from a closed
    // connection.
    close(sv[0]);
    EXPECT_TRUE(NoCrashLog());
}

}  // namespace
