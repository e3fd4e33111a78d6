// Crash capture: the signal handler of a crashing process and the record it
// hands to a reporter process.
//
// The handler only captures. On SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT or
// SIGTRAP the first crashing thread starts the reporter (the executable
// itself with the reporter switch) with one end of a SOCK_SEQPACKET pair as
// its descriptor 3, sends it the record, waits for it, and then lets the
// process die by its own signal. Later crashing threads wait for that end.
// The handler calls no allocator, lock or stdio: a crash inside malloc or
// under a held lock is still reported. When the reporter cannot start, fails,
// dies or takes too long, the handler appends a short report of its own to
// the crash log (descriptor 2 when that fails).
//
// Record: a series of messages, each beginning with a u32 type:
//   kCrashMsgHeader  CrashHeader, once and first
//   kCrashMsgMaps    u32 type | the next bytes of /proc/self/maps
//   kCrashMsgPage    CrashPageHead | 4096 bytes of the stack at address
//   kCrashMsgEnd     u32 type
// Pages are aligned, at most kCrashStackPages of them, within
// kCrashStackWindow bytes from the page holding RSP upwards; a page that
// cannot be read (the guard page, the stack's end) is left out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

inline constexpr uint32_t kCrashRecordMagic = 0x4B435256;  // "VRCK"
inline constexpr uint32_t kCrashMsgHeader = 1;
inline constexpr uint32_t kCrashMsgMaps = 2;
inline constexpr uint32_t kCrashMsgPage = 3;
inline constexpr uint32_t kCrashMsgEnd = 4;

inline constexpr size_t kCrashPageSize = 4096;
inline constexpr size_t kCrashStackWindow = 256 * 1024;
inline constexpr size_t kCrashStackPages = kCrashStackWindow / kCrashPageSize;  // 64
inline constexpr size_t kCrashMapsChunk = 4096;
inline constexpr size_t kCrashMapsMax = 4u << 20;
inline constexpr size_t kCrashPathMax = 1024;
// Size of the alternate signal stack of every thread that has one.
inline constexpr size_t kCrashAltStackSize = 64 * 1024;
// How far below or above RSP a SIGSEGV address counts as a stack overflow.
inline constexpr uint64_t kCrashOverflowReach = 64 * 1024;

// Indexes of CrashHeader::gregs: the kernel's x86-64 signal context order.
enum CrashReg : int {
    kRegR8 = 0,
    kRegR9,
    kRegR10,
    kRegR11,
    kRegR12,
    kRegR13,
    kRegR14,
    kRegR15,
    kRegRdi,
    kRegRsi,
    kRegRbp,
    kRegRbx,
    kRegRdx,
    kRegRax,
    kRegRcx,
    kRegRsp,
    kRegRip,
    kRegEfl,
    kRegCsGsFs,
    kRegErr,
    kRegTrapNo,
    kRegOldMask,
    kRegCr2,
    kCrashRegCount  // 23
};

struct CrashHeader {
    uint32_t type;   // kCrashMsgHeader
    uint32_t magic;  // kCrashRecordMagic
    int32_t signo;
    int32_t code;   // si_code
    uint64_t addr;  // si_addr
    int32_t pid;
    int32_t tid;
    uint32_t ownerUid;  // the user the process serves (else its own)
    int32_t stage;      // the run stage
    int64_t elapsedMs;  // since the process started
    uint64_t gregs[kCrashRegCount];
    uint16_t ds;
    uint16_t es;
    uint32_t hasEndpoint;  // 1: the process has its own command endpoint
    int32_t answerMs;      // how long the main process may take to answer
    uint32_t reserved;
    char folder[kCrashPathMax];    // that endpoint's folder, NUL-terminated
    char crashLog[kCrashPathMax];  // the crash log's path, NUL-terminated
};

struct CrashPageHead {
    uint32_t type;  // kCrashMsgPage
    uint32_t reserved;
    uint64_t address;
};

// What InstallCrashHandler is told. Texts are copied; pointers must live as
// long as the process.
struct CrashSetup {
    const char* reporter = "/proc/self/exe";
    const char* reporterSwitch = nullptr;
    const char* crashLog = nullptr;  // full path of the crash log
    const char* versionText = "";    // of the short report's lines
    const char* buildDateText = "";
    const std::atomic<int32_t>* runStage = nullptr;
    // The process's start on the clock NowMs gives, and that clock's
    // distance from plat::SteadyWallMs (their difference is fixed).
    const int64_t* processStartMs = nullptr;
    int64_t clockOffsetMs = 0;
    uint32_t ownerUid = 0xFFFFFFFF;  // none: our own
    int waitMs = 20000;              // the reporter's time before it is killed
    int answerMs = 5000;             // the reporter's time for the main process
};

// Installs the handler for the six signals and an alternate stack for the
// calling thread. Once per process, first thing in main. 0 or -errno.
int InstallCrashHandler(const CrashSetup& setup);

// The user the process serves, once it is known (a root tunnel learns it
// from its command line after the handler is installed).
void CrashSetOwnerUid(uint32_t uid);

// The own command endpoint's folder: set once it exists, cleared when it
// goes. A crash report goes to the main process only while one is set.
void CrashSetEndpoint(const char* folder);
void CrashClearEndpoint();

// An alternate signal stack (with a guard page) for the calling thread, when
// the handler is installed; freed by CrashThreadEnd. Threads started by
// plat::StartThread get one.
void* CrashThreadBegin();
void CrashThreadEnd(void* stack);

// The exception code of a signal: the table of the report's code line. A
// code without a row of its own is the signal number (si_code <= 0: a
// signal sent by a process, whatever its number).
uint32_t CrashExceptionCode(int signo, int code, uint64_t addr, uint64_t rsp);
// The name and text of a code's row ("ACCESS_VIOLATION" and its meaning);
// false for a code without a row.
bool CrashCodeText(uint32_t code, const char** name, const char** text);

// The short report of the handler, written without the allocator: the first
// line (local time localMs as milliseconds since 1970 in local time), the
// version and code lines, the fault address without a module, and the
// registers. Bytes written (cut at cap).
size_t CrashShortReport(const CrashHeader& h, int64_t localMs, const char* version, const char* buildDate,
                        char* out, size_t cap);

// ---- the reporter's side ----------------------------------------------------

// Takes the record's descriptor: fd must be a Unix socket whose peer is this
// process's parent, running as this process's user. Then every descriptor
// above fd is closed. 0, or -EPERM (nothing else done).
int CrashReporterTakeChannel(int fd);
// Receives one message of up to cap bytes: its full length (more than cap:
// it did not fit), 0 at the end of the stream, or -errno.
long CrashRecvMessage(int fd, void* buf, size_t cap);
// A new folder of mode 0700 under $TMPDIR (else /tmp), path ending in "/".
// 0 or -errno.
int MakePrivateFolder(std::string* out);
// Gives the file at path (not a link; a regular file with a single name,
// -EINVAL otherwise) to user uid, when this process is root. 0 or -errno.
int GiveFileTo(const char* path, uint32_t uid);
// Whether descriptor 1 is a terminal.
bool StdoutIsTerminal();
// The process's real user id.
uint32_t RealUserId();
// The text of a signal number ("Aborted"); empty for an unknown number.
const char* CrashSignalText(int signo);
// Removes a variable from the environment.
void CrashUnsetEnv(const char* name);
// The login name of a user (getpwuid_r). 0 or -errno (-ENOENT: none).
int UserName(uint32_t uid, std::string* out);

}  // namespace plat
