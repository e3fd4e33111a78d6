// Crash reports: installing the capture in every role, and the reporter
// process that turns a crashed process's record into the report text and
// hands it to the main process (command 151) or appends it to "crash.log".
//
// The reporter is the executable itself started with kx::kCrashReporterSwitch
// by the crashing process (plat/crash.h), the record on its descriptor 3. It
// serves only that parent, never asks the network, and keeps the stack
// copy (which may hold passwords or session keys) to itself.
//
// Report text (UTF-8, lines ending "\r\n"):
//   "YYYY-MM-DD hh:mm:ss type:<stage> time:<ms since start>Jul 27 2023 "
//   "Exceptions: (23.07.27.51)"
//   "Exception Code :<code, %08x> <name>(<meaning>)"
//   "Fault address:  <RIP> <section %02X>:<offset %08X> <module path>"
//   the registers, then "Show CallStack:" and one line per frame.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kxLib/kxString.h"
#include "plat/crash.h"
#include "plat/symbolize.h"

// Installs the crash capture for this process: the reporter switch, the
// crash log in the product folder, the run stage and the start time. The
// first call of every role's main. nOwnerUid: the user a root process
// serves (0xFFFFFFFF: none). 0 or -errno.
int InstallCrashHandler(uint32_t nOwnerUid = 0xFFFFFFFF);
// The set-up InstallCrashHandler uses (tests change some of it first).
plat::CrashSetup CrashSetupForProcess(uint32_t nOwnerUid);

// ---- the record -------------------------------------------------------------------

struct CCrashRecord {
    plat::CrashHeader header{};
    bool bHeader = false;
    std::string strMaps;
    std::vector<plat::CrashPage> vtPages;
    bool bEnded = false;
};

// The next message into buf (up to cap bytes): its full length, 0 at the
// end of the stream, negative on failure.
using CrashMessageSource = std::function<long(uint8_t* buf, size_t cap)>;

// Reads a record: the header first and once (its paths NUL-terminated), maps
// of at most plat::kCrashMapsMax bytes, at most kCrashStackPages aligned
// pages within kCrashStackWindow above the page of RSP, then the end.
// 1 whole; 0 cut short after the header (used as far as it is whole); -1
// refused (no header, or a message of a wrong size, type or place).
int ReadCrashRecord(const CrashMessageSource& next, CCrashRecord* out);

// ---- the report ---------------------------------------------------------------------

// The call-stack walker over the crashed process's symbols.
class CStackWalker {
public:
    // pSymbols (not owned) may be null: every lookup then fails.
    CStackWalker(plat::ICrashSymbols* pSymbols, int nProcessId, const char* pszSymPath = nullptr);
    virtual ~CStackWalker() = default;
    CStackWalker(const CStackWalker&) = delete;
    CStackWalker& operator=(const CStackWalker&) = delete;

    // One line of the report: the base writes nothing.
    virtual void OutputString(const char* pszFormat, ...) __attribute__((format(printf, 2, 3))) {}

protected:
    plat::ICrashSymbols* m_hProcess;
    int m_dwProcessId;
    std::string m_szSymPath;
    bool m_bSymbolsReady;
};

class CBaseException : public CStackWalker {
public:
    CBaseException(plat::ICrashSymbols* pSymbols, int nProcessId, const char* pszSymPath,
                   const CCrashRecord* pRecord);

    // Formats one line (cut at 1023 characters), appends it to the log text
    // and, when standard output is a terminal, writes it there.
    void OutputString(const char* pszFormat, ...) override __attribute__((format(printf, 2, 3)));
    // The user name and the module list.
    virtual void ShowModuleInfo();
    // "Show CallStack:" and one line per frame, at most kCrashMaxFrames.
    virtual void ShowCallstack();
    virtual void ShowExceptionCode(uint32_t nCode);
    // 1 with the module's path, the section's number and the offset in it
    // when addr lies in a section of a file-backed module (sections are
    // half-open), else 0 (section 0, offset 0, empty path).
    virtual int GetLogicalAddress(uint64_t addr, std::string* pModule, uint32_t* pSection, uint64_t* pOffset);
    virtual void ShowRegisters();
    // The whole report body in order.
    virtual void ShowExceptionInformation();

    // Every line written, in order.
    const CKxStringW& GetLogText() const { return m_strLog; }

protected:
    const CCrashRecord* m_pRecord;
    CKxStringW m_strLog;
};

// The first line of the report (up to "Jul 27 2023 \r\n") and the body.
CKxStringA BuildCrashReport(const CCrashRecord& record, plat::ICrashSymbols* pSymbols);

// ---- the reporter -------------------------------------------------------------------

// Restores the debug file from its pack: 1 when it was written, else 0.
int RestoreSymbolFile(const CKxStringW& packPath, const CKxStringW& symbolPath);

// The report of one record: built, then given to the main process as 151
// when the record says the process had its own endpoint, else (or when that
// is not taken) appended to the record's crash log. 0 when delivered or
// appended, else 1.
int ExceptionFilter(const CCrashRecord& record);

// 151 with the text to the main process's window in folder; 1 when it
// answered 8088 within nAnswerMs.
int SendCrashText(const std::string& folder, uint32_t nPeerUid, int nAnswerMs, const CKxStringA& text);

// The reporter process's main, after the switch: 2 when descriptor 3 is not
// the parent's record channel (nothing written); else ExceptionFilter's
// result (1 also for a refused record).
int RunCrashReporter();
