// Linux crash capture: sigaction on the six fault signals, an alternate
// stack per thread, and a handler of raw system calls that starts the
// reporter with clone, sends it the record over a SOCK_SEQPACKET pair and
// waits for it.
//
// Everything the handler touches is static storage; it calls no allocator,
// lock or stdio, and its functions are left out of the sanitizers'
// instrumentation (their interceptors would see the stack copy as a wild read).
#include "plat/crash.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "plat/clock.h"

// Turns a fatal signal into a crash record or, failing that, a short text report, and holds the
// helpers for the process that receives the record. InstallCrashHandler copies the whole setup
// into g_state before it registers OnCrash, so the handler only reads prepared data. OnCrash fills
// g_header, RunReporter starts the child and streams header, memory maps and stack pages to it,
// and WriteShortReport takes over when that fails. The default action is then restored so the
// process still dies of its signal. Threads other than the installing one need CrashThreadBegin
// after installation and CrashThreadEnd before they finish.
extern char** environ;

#define CRASH_RAW __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

namespace plat {

namespace {

const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

struct State {
    bool installed = false;
    char reporter[kCrashPathMax] = {};
    char reporterSwitch[128] = {};
    char crashLog[kCrashPathMax] = {};
    char version[64] = {};
    char buildDate[64] = {};
    const std::atomic<int32_t>* runStage = nullptr;
    const int64_t* processStartMs = nullptr;
    // FillHeader rebuilds the current time as anchorWallMs plus the boot-clock time passed since
    // anchorBootMs plus this offset, so a wall clock set after installation does not distort the
    // elapsed time.
    int64_t clockOffsetMs = 0;
    int64_t anchorWallMs = 0;
    int64_t anchorBootMs = 0;
    int64_t utcOffsetMs = 0;
    // All bits set means that no owner is known: FillHeader then reports the real user id and
    // WriteShortReport leaves the file's owner alone.
    uint32_t ownerUid = 0xFFFFFFFF;
    int waitMs = 20000;
    int answerMs = 5000;
    // Guards folder, which can change while the process runs. The handler reads the text only
    // after it has seen a 1 here.
    std::atomic<int> hasEndpoint{0};
    char folder[kCrashPathMax] = {};
};

State g_state;
// Goes from 0 to 1 once and is never reset. The one thread that makes this change owns the static
// buffers below, which therefore need no lock.
std::atomic<int> g_crashing{0};
CrashHeader g_header;
// The child runs on this array while it shares the parent's memory. clone gets the end of the
// array because the stack grows downwards.
alignas(16) unsigned char g_childStack[64 * 1024];
char g_buf[kCrashMapsChunk];
char g_report[16 * 1024];
int g_childFd = -1;

// Cuts the text to cap - 1 bytes and always terminates it, so a 64-byte field keeps at most 63. A
// null source gives an empty string; cap must be at least 1.
void CopyText(char* dst, size_t cap, const char* src) {
    size_t i = 0;
    if (src)
        for (; i + 1 < cap && src[i]; ++i) dst[i] = src[i];
    dst[i] = 0;
}

CRASH_RAW int64_t RawClockMs(clockid_t id) {
    // Starts at zero so that a failed call yields 0. A reading of 2 s and 5999999 ns gives 2005,
    // as the division drops the part below a millisecond.
    struct timespec ts = {0, 0};
    syscall(SYS_clock_gettime, id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

CRASH_RAW void RawSleepMs(int ms) {
    // 10 ms becomes 0 s and 10000000 ns. A signal may cut the sleep short, which the caller
    // tolerates because it checks its deadline on each round.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    syscall(SYS_nanosleep, &ts, nullptr);
}

CRASH_RAW void RawWriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        // A write may take only part of the data, so the loop moves on by what was accepted. Any
        // error other than an interruption drops the rest, as there is nowhere left to report it.
        long r = syscall(SYS_write, fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        p += r;
        n -= static_cast<size_t>(r);
    }
}

// The kernel's sigaction record (rt_sigaction), for putting back SIG_DFL.
struct KernelSigaction {
    // The field order is the kernel's on x86-64, which differs from the C library's struct
    // sigaction. The mask is 8 bytes, and that size is what OnCrash passes with the call.
    void* handler;
    unsigned long flags;
    void* restorer;
    uint64_t mask;
};

// ---- the short report -----------------------------------------------------

struct Writer {
    // n never exceeds cap: text that does not fit is dropped silently. No terminating zero is
    // written, so the length has to travel with the buffer.
    char* out;
    size_t cap;
    size_t n;
};

CRASH_RAW void Put(Writer& w, const char* s) {
    for (; *s; ++s)
        if (w.n < w.cap) w.out[w.n++] = *s;
}

CRASH_RAW void PutHex(Writer& w, uint64_t v, int width, bool upper) {
    // Digits are gathered lowest first and written out in reverse. The width is a minimum, not a
    // limit: 0xAB with width 4 gives 00AB, while a longer value keeps all its digits. Zero still
    // yields one digit, because the loop body runs before its test.
    char digits[17];
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    int n = 0;
    do {
        digits[n++] = set[v & 15];
        v >>= 4;
    } while (v && n < 16);
    for (int i = n; i < width; ++i)
        if (w.n < w.cap) w.out[w.n++] = '0';
    // n must go down even when the buffer is full, otherwise this loop would never end.
    while (n > 0)
        if (w.n < w.cap)
            w.out[w.n++] = digits[--n];
        else
            --n;
}

CRASH_RAW void PutDec(Writer& w, int64_t v, int width = 0) {
    char digits[24];
    int n = 0;
    bool neg = v < 0;
    // The negation is done in unsigned arithmetic, so even the smallest int64_t is converted
    // without signed overflow.
    uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    // The sign comes before the padding and does not count towards the width: -5 with width 2
    // gives -05.
    if (neg && w.n < w.cap) w.out[w.n++] = '-';
    for (int i = n; i < width; ++i)
        if (w.n < w.cap) w.out[w.n++] = '0';
    while (n > 0)
        if (w.n < w.cap)
            w.out[w.n++] = digits[--n];
        else
            --n;
}

// Calendar date of a day count since 1970-01-01 (proleptic Gregorian).
CRASH_RAW void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
    // Moves day zero to 1 March of year 0, so that a leap day is the last day of its counted year.
    // Day 0 becomes 719468, which is era 4, day 135080 of the era, year 369 and day 306 of that
    // year, and comes out as 1970-01-01.
    z += 719468;
    // Rounds down for negative values too: -1 gives era -1, where plain division would give 0 and
    // leave a negative day of the era.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, so 10 and 11 are January and February. They belong to the next
    // calendar year, hence the extra 1 added to the year below.
    int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

// ---- the handler ----------------------------------------------------------

CRASH_RAW int ReporterChild(void* arg) {
    // Runs in the parent's address space until execve succeeds, so whatever it writes to memory
    // the parent would see. The reporter finds its channel at descriptor 3.
    int fd = *static_cast<int*>(arg);
    // Duplicating 3 onto itself would change nothing and leave close-on-exec set, so in that case
    // the flag is cleared directly.
    if (fd != 3)
        syscall(SYS_dup2, fd, 3);  // the copy is not close-on-exec
    else
        syscall(SYS_fcntl, 3, F_SETFD, 0);
    // The signal mask survives execve. Without this the reporter would start with the six fault
    // signals blocked, as they are inside the handler.
    uint64_t none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    char* argv[] = {g_state.reporter, g_state.reporterSwitch, nullptr};
    syscall(SYS_execve, g_state.reporter, argv, environ);
    // Reached only when execve failed. The status 127 makes RunReporter return false, which leads
    // to the short report.
    syscall(SYS_exit, 127);
    return 127;
}

CRASH_RAW long RawSend(int fd, struct iovec* iov, int n) {
    struct msghdr msg;
    // The zeroed fields mean no address, no control data and no flags; only the buffer list is set
    // afterwards.
    char* p = reinterpret_cast<char*>(&msg);
    for (size_t i = 0; i < sizeof msg; ++i) p[i] = 0;
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    for (;;) {
        // MSG_NOSIGNAL turns a vanished reporter into an EPIPE result instead of a SIGPIPE. A send
        // that runs out of time comes back as a negative error as well.
        long r = syscall(SYS_sendmsg, fd, &msg, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? -errno : r;
    }
}

CRASH_RAW void SetSendLimit(int fd, int64_t deadline) {
    int64_t left = deadline - RawClockMs(CLOCK_BOOTTIME);
    // A zero timeout would mean waiting forever, so a passed deadline still gets 1 ms. With 2500
    // ms left the limit is 2 s and 500000 us.
    if (left < 1) left = 1;
    struct timeval tv = {static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
    syscall(SYS_setsockopt, fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Sends the record; false when the reporter stopped taking it.
CRASH_RAW bool SendRecord(int fd, int64_t deadline) {
    // The order is header, map chunks, stack pages, end mark. The socket keeps message borders, so
    // each send arrives as one message; the second iovec adds the payload without copying it
    // behind its head.
    struct iovec iov[2];
    SetSendLimit(fd, deadline);
    iov[0].iov_base = &g_header;
    iov[0].iov_len = sizeof g_header;
    if (RawSend(fd, iov, 1) < 0) return false;

    uint32_t type = kCrashMsgMaps;
    long maps = syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC);
    // A maps file that cannot be opened is left out, and the record goes on with the stack pages.
    if (maps >= 0) {
        for (;;) {
            long r = syscall(SYS_read, static_cast<int>(maps), g_buf, sizeof g_buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            SetSendLimit(fd, deadline);
            iov[0].iov_base = &type;
            iov[0].iov_len = sizeof type;
            iov[1].iov_base = g_buf;
            iov[1].iov_len = static_cast<size_t>(r);
            if (RawSend(fd, iov, 2) < 0) {
                syscall(SYS_close, static_cast<int>(maps));
                return false;
            }
        }
        syscall(SYS_close, static_cast<int>(maps));
    }

    // Rounds the stack pointer down to its page, then walks upwards towards the older frames. With
    // 4096-byte pages, 0x7ffc12345678 starts at 0x7ffc12345000.
    uint64_t page = g_header.gregs[kRegRsp] & ~static_cast<uint64_t>(kCrashPageSize - 1);
    for (size_t i = 0; i < kCrashStackPages; ++i, page += kCrashPageSize) {
        if (page < kCrashPageSize) continue;
        CrashPageHead head = {kCrashMsgPage, 0, page};
        SetSendLimit(fd, deadline);
        iov[0].iov_base = &head;
        iov[0].iov_len = sizeof head;
        iov[1].iov_base = reinterpret_cast<void*>(page);
        iov[1].iov_len = kCrashPageSize;
        // The kernel reads the stack page itself, so an unmapped address gives an error code here
        // instead of a second fault inside the handler.
        long r = RawSend(fd, iov, 2);
        if (r == -EFAULT) continue;  // the guard page or past the stack's end
        if (r < 0) return false;
    }
    type = kCrashMsgEnd;
    iov[0].iov_base = &type;
    iov[0].iov_len = sizeof type;
    return RawSend(fd, iov, 1) >= 0;
}

// Starts the reporter and waits for it: true when it reported.
CRASH_RAW bool RunReporter() {
    int sv[2];
    if (syscall(SYS_socketpair, AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
    // One deadline covers both the sending and the wait for the exit, so a slow transfer leaves
    // less time for the rest.
    int64_t deadline = RawClockMs(CLOCK_BOOTTIME) + g_state.waitMs;
    g_childFd = sv[1];
    // CLONE_VFORK holds this thread until the child has called execve or exited, so the two never
    // run in the shared memory at once and the static stack and g_childFd stay valid for the
    // child.
    long pid = clone(ReporterChild, g_childStack + sizeof g_childStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                     &g_childFd);
    // The parent's copy of the child's end must go before anything is sent. While it stayed open,
    // a dead reporter would not make the sends fail.
    syscall(SYS_close, sv[1]);
    if (pid <= 0) {
        syscall(SYS_close, sv[0]);
        return false;
    }
    // The result is not needed: a reporter that stopped reading may still have done its work, and
    // its exit status decides.
    SendRecord(sv[0], deadline);
    syscall(SYS_close, sv[0]);
    for (;;) {
        int status = 0;
        long r = syscall(SYS_wait4, pid, &status, WNOHANG | __WALL, nullptr);
        // Only a normal exit with status 0 counts as reported. A failed start (127) or a death by
        // signal gives false.
        if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (r < 0 && errno == ECHILD) return true;  // reaped elsewhere: its result is unknown
        if (RawClockMs(CLOCK_BOOTTIME) >= deadline) {
            syscall(SYS_kill, pid, SIGKILL);
            // Reaps the killed child, so that no zombie is left while the short report is written.
            syscall(SYS_wait4, pid, &status, __WALL, nullptr);
            return false;
        }
        RawSleepMs(10);
    }
}

CRASH_RAW void WriteShortReport() {
    int64_t localMs = RawClockMs(CLOCK_REALTIME) + g_state.utcOffsetMs;
    size_t n =
        CrashShortReport(g_header, localMs, g_state.version, g_state.buildDate, g_report, sizeof g_report);
    int fd = -1;
    // O_EXCL makes the first open succeed only for a file created here, so the owner is changed
    // just for a new log and only under effective root.
    if (g_state.crashLog[0]) {
        fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, g_state.crashLog,
                                      O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd >= 0) {
            if (g_state.ownerUid != 0xFFFFFFFF && syscall(SYS_geteuid) == 0)
                syscall(SYS_fchown, fd, g_state.ownerUid, static_cast<gid_t>(-1));
        } else {
            // An existing log is appended to only when it is a file of its
            // own: a root process never writes through a link or a second
            // name someone put there.
            fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, g_state.crashLog,
                                          O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
            struct stat st;
            // The checks look at the open descriptor, not the path, so the name cannot be pointed
            // elsewhere in between. O_NONBLOCK keeps the open from hanging on a pipe.
            if (fd >= 0 && (syscall(SYS_fstat, fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
                syscall(SYS_close, fd);
                fd = -1;
            }
        }
    }
    if (fd >= 0) {
        RawWriteAll(fd, g_report, n);
        syscall(SYS_close, fd);
    } else {
        // With no usable log the report goes to standard error.
        RawWriteAll(2, g_report, n);
    }
}

CRASH_RAW void FillHeader(int signo, siginfo_t* si, void* context) {
    char* p = reinterpret_cast<char*>(&g_header);
    for (size_t i = 0; i < sizeof g_header; ++i) p[i] = 0;
    g_header.type = kCrashMsgHeader;
    g_header.magic = kCrashRecordMagic;
    g_header.signo = signo;
    g_header.code = si ? si->si_code : 0;
    // For a signal that was sent, these bytes hold the sender's details, not an address.
    // CrashExceptionCode ignores the address in that case, when the code is 0 or below.
    g_header.addr = si ? reinterpret_cast<uint64_t>(si->si_addr) : 0;
    g_header.pid = static_cast<int32_t>(syscall(SYS_getpid));
    g_header.tid = static_cast<int32_t>(syscall(SYS_gettid));
    g_header.ownerUid =
        g_state.ownerUid != 0xFFFFFFFF ? g_state.ownerUid : static_cast<uint32_t>(syscall(SYS_getuid));
    g_header.stage = g_state.runStage ? g_state.runStage->load(std::memory_order_relaxed) : 0;
    if (g_state.processStartMs) {
        // With anchors 1000000 (wall) and 5000 (boot), a boot clock of 8000 and an offset of 200,
        // now is 1003200; a start at 1002000 gives 1200 ms elapsed.
        int64_t now = g_state.anchorWallMs + (RawClockMs(CLOCK_BOOTTIME) - g_state.anchorBootMs) +
                      g_state.clockOffsetMs;
        g_header.elapsedMs = now - *g_state.processStartMs;
    }
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
    if (uc)
        for (int i = 0; i < kCrashRegCount; ++i)
            g_header.gregs[i] = static_cast<uint64_t>(uc->uc_mcontext.gregs[i]);
    // The saved registers have no slot for DS and ES, so both are read directly from the processor
    // here.
    uint16_t ds = 0, es = 0;
    __asm__ volatile("mov %%ds, %0" : "=r"(ds));
    __asm__ volatile("mov %%es, %0" : "=r"(es));
    g_header.ds = ds;
    g_header.es = es;
    g_header.answerMs = g_state.answerMs;
    // The acquire load pairs with the release store in CrashSetEndpoint, so a 1 here means that
    // the folder text is complete. Otherwise the zeroed folder stays empty.
    if (g_state.hasEndpoint.load(std::memory_order_acquire)) {
        g_header.hasEndpoint = 1;
        CopyText(g_header.folder, sizeof g_header.folder, g_state.folder);
    }
    CopyText(g_header.crashLog, sizeof g_header.crashLog, g_state.crashLog);
}

CRASH_RAW void OnCrash(int signo, siginfo_t* si, void* context) {
    int savedErrno = errno;
    int expected = 0;
    if (!g_crashing.compare_exchange_strong(expected, 1)) {
        // pause returns after every handled signal, hence the loop. These threads must not return,
        // or they would fault again and could end the process before the report is done.
        for (;;) syscall(SYS_pause);  // the first crashing thread ends the process
    }
    FillHeader(signo, si, context);
    if (!RunReporter()) WriteShortReport();

    // With the default action back, the next delivery of this signal ends the process with its
    // true cause. A signal raised below is still blocked in the handler, so it stays pending until
    // the return.
    KernelSigaction dfl = {reinterpret_cast<void*>(SIG_DFL), 0, nullptr, 0};
    syscall(SYS_rt_sigaction, signo, &dfl, nullptr, sizeof(uint64_t));
    // A signal that was sent, and a breakpoint (which does not fault again
    // when the instruction after it runs), is raised once more; every other
    // fault repeats when the handler returns.
    if (g_header.code <= 0 || signo == SIGTRAP) syscall(SYS_tgkill, g_header.pid, g_header.tid, signo);
    errno = savedErrno;
}

// Acts on the calling thread only. The result is the start of the whole mapping, guard page
// included, which is what CrashThreadEnd must unmap; null means that no alternate stack was set.
void* MakeAltStack() {
    size_t total = kCrashAltStackSize + kCrashPageSize;
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    // The stack grows down towards this page, so an overflow in the handler faults there instead
    // of overwriting a neighbouring mapping.
    mprotect(base, kCrashPageSize, PROT_NONE);  // guard page below the stack
    stack_t ss = {};
    ss.ss_sp = static_cast<char*>(base) + kCrashPageSize;
    ss.ss_size = kCrashAltStackSize;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(base, total);
        return nullptr;
    }
    return base;
}

}  // namespace

int InstallCrashHandler(const CrashSetup& setup) {
    CopyText(g_state.reporter, sizeof g_state.reporter, setup.reporter);
    CopyText(g_state.reporterSwitch, sizeof g_state.reporterSwitch, setup.reporterSwitch);
    CopyText(g_state.crashLog, sizeof g_state.crashLog, setup.crashLog);
    CopyText(g_state.version, sizeof g_state.version, setup.versionText);
    CopyText(g_state.buildDate, sizeof g_state.buildDate, setup.buildDateText);
    g_state.runStage = setup.runStage;
    g_state.processStartMs = setup.processStartMs;
    g_state.clockOffsetMs = setup.clockOffsetMs;
    SteadyWallAnchor(&g_state.anchorWallMs, &g_state.anchorBootMs);
    // The time zone offset is taken now because localtime_r may lock and read files, which the
    // handler must not do. tm_gmtoff is in seconds: 3600 becomes 3600000 ms.
    time_t now = time(nullptr);
    struct tm parts = {};
    if (localtime_r(&now, &parts)) g_state.utcOffsetMs = static_cast<int64_t>(parts.tm_gmtoff) * 1000;
    g_state.ownerUid = setup.ownerUid;
    g_state.waitMs = setup.waitMs > 0 ? setup.waitMs : 1;
    g_state.answerMs = setup.answerMs;

    MakeAltStack();
    struct sigaction sa = {};
    sa.sa_sigaction = OnCrash;
    // Without SA_ONSTACK a stack overflow could not be handled, as the thread's own stack has no
    // room left for the handler's frame.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    // All six signals are blocked while the handler runs. A fault inside it then makes the kernel
    // end the process instead of entering the handler again.
    for (int s : kSignals) sigaddset(&sa.sa_mask, s);
    for (int s : kSignals)
        if (sigaction(s, &sa, nullptr) != 0) return -errno;
    g_state.installed = true;
    return 0;
}

void CrashSetOwnerUid(uint32_t uid) {
    g_state.ownerUid = uid;
}

void CrashSetEndpoint(const char* folder) {
    g_state.hasEndpoint.store(0, std::memory_order_release);
    CopyText(g_state.folder, sizeof g_state.folder, folder);
    // The flag returns to 1 only after the copy, so the folder text is published in full.
    g_state.hasEndpoint.store(1, std::memory_order_release);
}

void CrashClearEndpoint() {
    // The old folder text stays in place but is not read while the flag is 0.
    g_state.hasEndpoint.store(0, std::memory_order_release);
}

// Must be called on the thread that is to be covered, since an alternate stack belongs to one
// thread. The result goes to CrashThreadEnd on the same thread, which accepts the null returned
// when the handler is not installed.
void* CrashThreadBegin() {
    if (!g_state.installed) return nullptr;
    return MakeAltStack();
}

void CrashThreadEnd(void* stack) {
    if (!stack) return;
    stack_t ss = {};
    // The kernel has to forget the stack before it is unmapped, otherwise a later signal would be
    // delivered onto memory that is gone.
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    munmap(stack, kCrashAltStackSize + kCrashPageSize);
}

// ---- codes and the short report -------------------------------------------

CRASH_RAW uint32_t CrashExceptionCode(int signo, int code, uint64_t addr, uint64_t rsp) {
    // A code of 0 or below means that the signal was sent by a process, not raised by a fault, so
    // the signal number itself is the result. abort() arrives this way and gives 6.
    if (code <= 0) return static_cast<uint32_t>(signo);
    switch (signo) {
        case SIGSEGV: {
            // The distance counts on both sides of the stack pointer: a fault close to it is taken
            // as a stack overflow, and one further away as a plain access violation.
            uint64_t d = addr > rsp ? addr - rsp : rsp - addr;
            return d <= kCrashOverflowReach ? 0xC00000FD : 0xC0000005;
        }
        case SIGBUS:
            return code == BUS_ADRALN ? 0x80000002 : 0xC0000006;
        case SIGILL:
            return code == ILL_PRVOPC || code == ILL_PRVREG ? 0xC0000096 : 0xC000001D;
        case SIGFPE:
            switch (code) {
                case FPE_INTDIV:
                    return 0xC0000094;
                case FPE_INTOVF:
                    return 0xC0000095;
                case FPE_FLTDIV:
                    return 0xC000008E;
                case FPE_FLTOVF:
                    return 0xC0000091;
                case FPE_FLTUND:
                    return 0xC0000093;
                case FPE_FLTRES:
                    return 0xC000008F;
                case FPE_FLTINV:
                    return 0xC0000090;
                case FPE_FLTSUB:
                    return 0xC000008C;
                default:
                    return static_cast<uint32_t>(signo);
            }
        case SIGTRAP:
            // A breakpoint instruction arrives with a kernel code other than TRAP_TRACE and so
            // ends up as 0x80000003.
            return code == TRAP_TRACE ? 0x80000004 : 0x80000003;
        default:
            return static_cast<uint32_t>(signo);
    }
}

namespace {
struct CodeRow {
    uint32_t code;
    const char* name;
    const char* text;
};
const CodeRow kCodeRows[] = {
    {0xC0000005, "ACCESS_VIOLATION", "读写非法内存"},
    {0x80000002, "DATATYPE_MISALIGNMENT", "线程视图在不支持对齐的硬件上读写未对齐的数据"},
    {0x80000003, "BREAKPOINT", "遇到一个断点"},
    {0x80000004, "SINGLE_STEP", "单步"},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED", "数组访问越界"},
    {0xC000008D, "FLT_DENORMAL_OPERAND", "浮点操作的一个操作数不正规，给定的浮点数无法表示"},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO", "浮点数除0操作"},
    {0xC000008F, "FLT_INEXACT_RESULT", "浮点数操作的结果无法表示"},
    {0xC0000090, "FLT_INVALID_OPERATION", "其他浮点数异常"},
    {0xC0000091, "FLT_OVERFLOW", "浮点操作的指数超过了相应类型的最大值"},
    {0xC0000092, "STACK_CHECK", "栈越界或者栈向下溢出"},
    {0xC0000093, "FLT_UNDERFLOW", "浮点数操作的指数小于相应类型的最小值"},
    {0xC0000094, "INT_DIVIDE_BY_ZERO", "整数除0异常"},
    {0xC0000095, "INT_OVERFLOW", "整数操作越界"},
    {0xC0000096, "PRIV_INSTRUCTION", "线程试图执行当前机器模式不支持的指令"},
    {0xC0000006, "IN_PAGE_ERROR", "线程视图访问未加载的虚拟内存页或者不能加载的虚拟内存页"},
    {0xC0000008, "INVALID_HANDLE", "句柄无效"},
    {0xC000001D, "ILLEGAL_INSTRUCTION", "线程视图执行无效指令"},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION", "线程试图在一个不可继续执行的异常发生后继续执行"},
    {0xC00000FD, "STACK_OVERFLOW", "栈溢出"},
    {0xC0000026, "INVALID_DISPOSITION", "异常处理程序给异常调度器返回了一个无效配置"},
};
}  // namespace

CRASH_RAW bool CrashCodeText(uint32_t code, const char** name, const char** text) {
    // Without a match, name and text are left untouched, so callers set them beforehand or rely on
    // the result. The strings are literals and need no release.
    for (const CodeRow& row : kCodeRows) {
        if (row.code == code) {
            *name = row.name;
            *text = row.text;
            return true;
        }
    }
    return false;
}

CRASH_RAW size_t CrashShortReport(const CrashHeader& h, int64_t localMs, const char* version,
                                  const char* buildDate, char* out, size_t cap) {
    // Writes at most cap bytes and returns their number, without a terminating zero. It works only
    // on its arguments and static tables, so the handler can call it.
    Writer w = {out, cap, 0};
    // Both divisions round down, so times before 1970 work: -1 ms becomes second -1, day -1 and
    // second 86399 of that day, which prints as 1969-12-31 23:59:59.
    int64_t secs = localMs >= 0 ? localMs / 1000 : (localMs - 999) / 1000;
    int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    int64_t sod = secs - days * 86400;
    int64_t year = 0;
    int month = 0, day = 0;
    CivilFromDays(days, &year, &month, &day);
    PutDec(w, year, 4);
    Put(w, "-");
    PutDec(w, month, 2);
    Put(w, "-");
    PutDec(w, day, 2);
    Put(w, " ");
    PutDec(w, sod / 3600, 2);
    Put(w, ":");
    PutDec(w, sod / 60 % 60, 2);
    Put(w, ":");
    PutDec(w, sod % 60, 2);
    Put(w, " type:");
    PutDec(w, h.stage);
    Put(w, " time:");
    PutDec(w, h.elapsedMs);
    Put(w, buildDate);
    Put(w, "\r\n");

    Put(w, "Exceptions: (");
    Put(w, version);
    Put(w, ")\r\n");
    uint32_t code = CrashExceptionCode(h.signo, h.code, h.addr, h.gregs[kRegRsp]);
    Put(w, "Exception Code :");
    PutHex(w, code, 8, false);
    Put(w, " ");
    const char* name = nullptr;
    const char* text = nullptr;
    if (CrashCodeText(code, &name, &text)) {
        Put(w, name);
        Put(w, "(");
        Put(w, text);
        Put(w, ")");
    } else {
        // Every code that CrashExceptionCode takes from a fault has a row in the table, so what
        // remains is a plain signal number.
        const char* d = sigdescr_np(static_cast<int>(code));
        if (d) Put(w, d);
    }
    Put(w, "\r\n");
    Put(w, "Fault address:  ");
    PutHex(w, h.gregs[kRegRip], 16, true);
    Put(w, " 00:00000000 \r\n");

    Put(w, "\nRegisters:\r\n");
    static const struct {
        const char* label;
        int reg;
    } kRows[] = {{"RAX:", kRegRax}, {"RBX:", kRegRbx}, {"RCX:", kRegRcx}, {"RDX:", kRegRdx},
                 {"RSI:", kRegRsi}, {"RDI:", kRegRdi}, {"R8:", kRegR8},   {"R9:", kRegR9},
                 {"R10:", kRegR10}, {"R11:", kRegR11}, {"R12:", kRegR12}, {"R13:", kRegR13},
                 {"R14:", kRegR14}, {"R15:", kRegR15}};
    for (const auto& row : kRows) {
        Put(w, row.label);
        PutHex(w, h.gregs[row.reg], 16, true);
        Put(w, "\r\n");
    }
    // Four 16-bit selectors share this register slot: CS lowest, then GS, FS and SS.
    // 0x002B000000000033 prints CS as 0033 and SS as 002B.
    uint64_t seg = h.gregs[kRegCsGsFs];
    Put(w, "CS:RIP:");
    PutHex(w, seg & 0xFFFF, 4, true);
    Put(w, ":");
    PutHex(w, h.gregs[kRegRip], 16, true);
    Put(w, "\r\nSS:RSP:");
    PutHex(w, (seg >> 48) & 0xFFFF, 4, true);
    Put(w, ":");
    PutHex(w, h.gregs[kRegRsp], 16, true);
    Put(w, "  RBP:");
    PutHex(w, h.gregs[kRegRbp], 16, true);
    Put(w, "\r\nDS:");
    PutHex(w, h.ds, 4, true);
    Put(w, "  ES:");
    PutHex(w, h.es, 4, true);
    Put(w, "  FS:");
    PutHex(w, (seg >> 32) & 0xFFFF, 4, true);
    Put(w, "  GS:");
    PutHex(w, (seg >> 16) & 0xFFFF, 4, true);
    Put(w, "\r\nFlags:");
    PutHex(w, h.gregs[kRegEfl] & 0xFFFFFFFF, 8, true);
    Put(w, "\r\n\r\n");
    return w.n;
}

// ---- the reporter's side ----------------------------------------------------

int CrashReporterTakeChannel(int fd) {
    // Accepts the descriptor only if it is a Unix socket whose other end was made by the parent
    // process under the same user; anything else gives -EPERM. If the parent has already gone,
    // getppid no longer matches and the channel is refused.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -EPERM;
    int domain = 0;
    socklen_t len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) return -EPERM;
    struct ucred cred = {};
    len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -EPERM;
    if (cred.pid != getppid() || cred.uid != getuid()) return -EPERM;
    // The handler passed the descriptor without close-on-exec so that it would survive execve;
    // setting it now keeps it from programs the reporter starts. All higher descriptors, inherited
    // from the crashed process, are closed.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);
    return 0;
}

long CrashRecvMessage(int fd, void* buf, size_t cap) {
    for (;;) {
        // MSG_TRUNC returns the full message length even when it did not fit: 5000 bytes into a
        // 4096-byte buffer give 5000. Callers must compare the result with cap; 0 means that the
        // sender closed its end.
        ssize_t r = recv(fd, buf, cap, MSG_TRUNC);
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? -errno : static_cast<long>(r);
    }
}

int MakePrivateFolder(std::string* out) {
    const char* tmp = getenv("TMPDIR");
    // A relative TMPDIR is ignored. mkdtemp replaces the six X in place, and the slash added
    // afterwards lets callers append a file name directly.
    std::string templ = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/velmio-crash-XXXXXX";
    if (!mkdtemp(templ.data())) return -errno;  // mkdtemp makes it 0700
    *out = templ + "/";
    return 0;
}

int GiveFileTo(const char* path, uint32_t uid) {
    // Only root can give files away, so for other users this is a success that changes nothing.
    if (geteuid() != 0) return 0;
    // The file is opened first and checked through the descriptor, so the file examined is the one
    // that changes owner. A symbolic link fails at the open, and a second hard link gives -EINVAL.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -errno;
    struct stat st;
    int r = 0;
    if (fstat(fd, &st) != 0)
        r = -errno;
    else if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        r = -EINVAL;
    else if (fchown(fd, uid, static_cast<gid_t>(-1)) != 0)
        r = -errno;
    close(fd);
    return r;
}

bool StdoutIsTerminal() {
    return isatty(1) == 1;
}

uint32_t RealUserId() {
    return getuid();
}

const char* CrashSignalText(int signo) {
    const char* d = sigdescr_np(signo);
    // Unknown signal numbers give an empty string, so callers need no null check.
    return d ? d : "";
}

void CrashUnsetEnv(const char* name) {
    unsetenv(name);
}

int UserName(uint32_t uid, std::string* out) {
    char buf[4096];
    struct passwd pw;
    struct passwd* found = nullptr;
    // getpwuid_r returns its error instead of setting errno, and an unknown user is no error but a
    // null result. The name points into buf, so it is copied to out before the return.
    int rc = getpwuid_r(uid, &pw, buf, sizeof buf, &found);
    if (rc != 0) return -rc;
    if (!found) return -ENOENT;
    *out = found->pw_name;
    return 0;
}

}  // namespace plat
