// A program that crashes on purpose, for the crash report tests.
//
//   crash_probe ROW [child|main]
// installs the crash capture and crashes as ROW says; with "child" it first
// makes a child's command window (the tunnel's) in $VELMIO_PROBE_RUNTIME,
// with "main" the main process's own. Started with the reporter switch it is
// the reporter, as velmio is.
//
// Test settings from the environment: VELMIO_PROBE_WAIT_MS (the reporter's
// time), VELMIO_PROBE_ANSWER_MS (the main process's time to answer),
// VELMIO_PROBE_REPORTER and VELMIO_PROBE_SWITCH (another reporter),
// VELMIO_PROBE_FOR_UID (the user a root process serves), VELMIO_PROBE_STAGE.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/CrashReport.h"
#include "app/HideWnd.h"
#include "app/RunStage.h"
#include "kxLib/kxConstants.h"
#include "plat/loop.h"
#include "plat/thread.h"

// Loads every general register but RSP with a known value and writes to
// address 0. The callee-saved registers are pushed first (and described to
// the unwinder), so the callers' frames still unwind.
extern "C" void probe_null_write();
extern "C" char probe_null_write_fault[];  // the faulting instruction
__asm__(R"(
    .text
    .globl probe_null_write
    .type probe_null_write, @function
probe_null_write:
    .cfi_startproc
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %rbp, 0
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %rbx, 0
    pushq %r12
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r12, 0
    pushq %r13
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r13, 0
    pushq %r14
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r14, 0
    pushq %r15
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r15, 0
    movabsq $0x1111111111111111, %rax
    movabsq $0x2222222222222222, %rbx
    movabsq $0x3333333333333333, %rcx
    movabsq $0x4444444444444444, %rdx
    movabsq $0x5555555555555555, %rsi
    movabsq $0x6666666666666666, %rdi
    movabsq $0x7777777777777777, %rbp
    movabsq $0x0808080808080808, %r8
    movabsq $0x0909090909090909, %r9
    movabsq $0x1010101010101010, %r10
    movabsq $0x1212121212121212, %r11
    movabsq $0x1313131313131313, %r12
    movabsq $0x1414141414141414, %r13
    movabsq $0x1515151515151515, %r14
    movabsq $0x1616161616161616, %r15
    .globl probe_null_write_fault
probe_null_write_fault:
    movq %rax, 0
    ud2
    .cfi_endproc
    .size probe_null_write, .-probe_null_write
)");

// Integer division by zero, in the instruction itself (the compiler's
// checks would stop a C++ division first).
extern "C" void probe_divide();
__asm__(R"(
    .text
    .globl probe_divide
    .type probe_divide, @function
probe_divide:
    .cfi_startproc
    xorl %ecx, %ecx
    movl $1, %eax
    cltd
    idivl %ecx
    ret
    .cfi_endproc
    .size probe_divide, .-probe_divide
)");

namespace {

__attribute__((noinline)) void ProbeUd2() {
    __asm__ volatile("ud2");
}

__attribute__((noinline)) void ProbeInt3() {
    __asm__ volatile("int3");
}

__attribute__((noinline)) void ProbeAbort() {
    abort();
}

// The read itself is an instruction of its own, so no sanitizer check
// comes before it.
__attribute__((noinline)) void ProbeTouch(volatile char* p) {
    __asm__ volatile("movb (%0), %%al" : : "r"(p) : "rax", "memory");
}

__attribute__((noinline)) void ProbeBus() {
    char path[] = "/tmp/velmio-probe-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return;
    unlink(path);
    if (ftruncate(fd, 8192) != 0) return;
    volatile char* p = static_cast<volatile char*>(mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
    if (p == MAP_FAILED) return;
    if (ftruncate(fd, 0) != 0) return;
    ProbeTouch(p + 4096);
}

// Each frame is small, so the 256 KiB stack copy holds far more than the
// report's 256 frames. Not instrumented by ThreadSanitizer: its own call
// stack of every instrumented function would overflow first.
volatile int g_nStopDepth = -1;  // never reached

__attribute__((noinline, no_sanitize("thread"))) int ProbeRecurse(int depth) {
    volatile char pad[32];
    pad[0] = static_cast<char>(depth);
    if (depth == g_nStopDepth) return 0;
    return ProbeRecurse(depth + 1) + pad[0];
}

void OverflowThread(void*) {
    ProbeRecurse(0);
}

__attribute__((noinline)) void ProbeOverflowThread() {
    plat::ThreadRef thread;
    uint32_t tid = 0;
    if (plat::StartThread(OverflowThread, nullptr, &thread, &tid) != 0) return;
    plat::WaitThread(thread, -1);
}

__attribute__((noinline)) void ProbeKill() {
    kill(getpid(), SIGSEGV);
    for (;;) pause();
}

// ---- an allocator of our own, over the C library's ----------------------

std::atomic<bool> g_bLockMalloc{false};
std::atomic<bool> g_bMallocHeld{false};

}  // namespace

#ifndef VELMIO_PROBE_NO_MALLOC
extern "C" void* __libc_malloc(size_t);
extern "C" void __libc_free(void*);
extern "C" void* malloc(size_t n) {
    // Once asked, the first caller holds the "allocator lock" for good: every
    // later allocation (in any thread, the crashing one included) spins.
    if (g_bLockMalloc.load(std::memory_order_relaxed)) {
        bool expected = false;
        if (g_bMallocHeld.compare_exchange_strong(expected, true)) {
            for (;;) pause();
        }
        for (;;) {
        }
    }
    return __libc_malloc(n);
}
extern "C" void free(void* p) {
    __libc_free(p);
}
#endif

namespace {

void SpinThread(void*) {
    for (;;) {
        void* p = malloc(16);
        free(p);
    }
}

__attribute__((noinline)) void ProbeHeldMalloc() {
    std::vector<plat::ThreadRef> threads(9);
    uint32_t tid = 0;
    for (auto& t : threads) plat::StartThread(SpinThread, nullptr, &t, &tid);
    g_bLockMalloc.store(true);
    while (!g_bMallocHeld.load()) sched_yield();
    probe_null_write();
}

std::atomic<int> g_nReady{0};

void CrashTogether(void*) {
    g_nReady.fetch_add(1);
    while (g_nReady.load() < 2) {
    }
    probe_null_write();
}

__attribute__((noinline)) void ProbeTwoThreads() {
    plat::ThreadRef a, b;
    uint32_t tid = 0;
    plat::StartThread(CrashTogether, nullptr, &a, &tid);
    plat::StartThread(CrashTogether, nullptr, &b, &tid);
    plat::WaitThread(a, -1);
}

// The function whose own instruction faults in a row, for the test to find
// the fault address in it.
void* FaultingFunction(const std::string& row) {
    if (row == "null") return probe_null_write_fault;
    if (row == "divide") return reinterpret_cast<void*>(&probe_divide);
    if (row == "ud2") return reinterpret_cast<void*>(&ProbeUd2);
    if (row == "int3") return reinterpret_cast<void*>(&ProbeInt3);
    if (row == "bus") return reinterpret_cast<void*>(&ProbeTouch);
    return nullptr;
}

__attribute__((noinline)) void RunRow(const std::string& row) {
    if (row == "null") probe_null_write();
    if (row == "abort") ProbeAbort();
    if (row == "divide") probe_divide();
    if (row == "ud2") ProbeUd2();
    if (row == "int3") ProbeInt3();
    if (row == "bus") ProbeBus();
    if (row == "overflow") ProbeRecurse(0);
    if (row == "overflow_thread") ProbeOverflowThread();
    if (row == "kill") ProbeKill();
    if (row == "held_malloc") ProbeHeldMalloc();
    if (row == "two_threads") ProbeTwoThreads();
}

int EnvInt(const char* name, int fallback) {
    const char* v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], kx::kCrashReporterSwitch) == 0) return RunCrashReporter();
    if (argc >= 2 && strcmp(argv[1], "--hang") == 0) {
        for (;;) pause();
    }
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);  // a probe leaves no core file, also
    prctl(PR_SET_DUMPABLE, 0);      // not through a core handler program

    uint32_t nForUid = static_cast<uint32_t>(EnvInt("VELMIO_PROBE_FOR_UID", -1));
    plat::CrashSetup setup = CrashSetupForProcess(nForUid);
    setup.waitMs = EnvInt("VELMIO_PROBE_WAIT_MS", setup.waitMs);
    setup.answerMs = EnvInt("VELMIO_PROBE_ANSWER_MS", setup.answerMs);
    static std::string s_strReporter, s_strSwitch;
    if (const char* r = getenv("VELMIO_PROBE_REPORTER")) setup.reporter = (s_strReporter = r).c_str();
    if (const char* s = getenv("VELMIO_PROBE_SWITCH")) setup.reporterSwitch = (s_strSwitch = s).c_str();
    if (plat::InstallCrashHandler(setup) != 0) {
        fprintf(stderr, "crash_probe: the handler cannot be installed\n");
        return 3;
    }
    g_nRunStage.store(EnvInt("VELMIO_PROBE_STAGE", 201));
    if (argc < 2) return 2;

    plat::Loop loop;
    if (argc >= 3) {
        const char* runtime = getenv("VELMIO_PROBE_RUNTIME");
        if (!runtime) return 2;
        HideWndSetChannel(runtime, plat::kNoUid);
        bool child = strcmp(argv[2], "child") == 0;
        int ok = child ? CHideWnd::GetInstance()->Create(kChannelTunnel, &loop)
                       : CMainHideWnd::GetInstance()->Create(kChannelMain, &loop);
        if (!ok) return 4;
    }
    if (const char* out = getenv("VELMIO_PROBE_OUT")) {
        if (FILE* f = fopen(out, "w")) {
            fprintf(f, "%llx\n",
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(FaultingFunction(argv[1]))));
            fclose(f);
        }
    }
    RunRow(argv[1]);
    fprintf(stderr, "crash_probe: row %s did not crash\n", argv[1]);
    return 5;
}
