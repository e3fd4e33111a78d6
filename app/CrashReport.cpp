// Crash reports: the capture's set-up, the record reader, the report text
// and the reporter process.
#include "app/CrashReport.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app/HideWnd.h"
#include "app/RunStage.h"
#include "kxLib/kxConstants.h"
#include "kxLib/kxFile.h"
#include "kxLib/kxPack.h"
#include "kxLib/kxSystem.h"
#include "kxLib/kxText.h"
#include "plat/file.h"
#include "service/NodeConnectionS.h"

namespace {

CKxStringA Narrow(const CKxStringW& s) {
    return KxWideToUtf8(s.c_str(), s.GetLength());
}

CKxStringW Wide(const std::string& s) {
    return KxUtf8ToWide(s.c_str(), static_cast<int>(s.size()));
}

uint32_t LoadU32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

bool HasNul(const char* p, size_t n) {
    return memchr(p, 0, n) != nullptr;
}

uint64_t PageOf(uint64_t addr) {
    return addr & ~static_cast<uint64_t>(plat::kCrashPageSize - 1);
}

// The crashed thread's registers in DWARF order (rax rdx rcx rbx rsi rdi
// rbp rsp r8-r15 rip).
void DwarfRegisters(const plat::CrashHeader& h, uint64_t* regs) {
    using namespace plat;
    static const int kOrder[17] = {kRegRax, kRegRdx, kRegRcx, kRegRbx, kRegRsi, kRegRdi,
                                   kRegRbp, kRegRsp, kRegR8,  kRegR9,  kRegR10, kRegR11,
                                   kRegR12, kRegR13, kRegR14, kRegR15, kRegRip};
    for (int i = 0; i < 17; ++i) regs[i] = h.gregs[kOrder[i]];
}

}  // namespace

// ---- installing --------------------------------------------------------------------

plat::CrashSetup CrashSetupForProcess(uint32_t nOwnerUid) {
    static std::string s_strLog;
    CKxStringW folder = CrashLogFolder();
    s_strLog = folder.IsEmpty() ? "" : Narrow(folder + kx::kCrashLogName).c_str();
    plat::CrashSetup setup;
    setup.reporter = kx::kCrashReporterExe;
    setup.reporterSwitch = kx::kCrashReporterSwitch;
    setup.crashLog = s_strLog.c_str();
    setup.versionText = kx::kCrashVersionText;
    setup.buildDateText = kx::kCrashBuildDateText;
    setup.runStage = &g_nRunStage;
    setup.processStartMs = &g_llProcessStartMs;
    setup.clockOffsetMs = kKxEpoch1601To1970Ms + kKxNowMsOffsetMs;
    setup.ownerUid = nOwnerUid;
    setup.waitMs = kx::kCrashReporterWaitMs;
    setup.answerMs = kHideWndAnswerMs;
    return setup;
}

int InstallCrashHandler(uint32_t nOwnerUid) {
    return plat::InstallCrashHandler(CrashSetupForProcess(nOwnerUid));
}

// ---- the record ----------------------------------------------------------------------

int ReadCrashRecord(const CrashMessageSource& next, CCrashRecord* out) {
    std::vector<uint8_t> buf(8192);
    uint64_t windowStart = 0;
    for (;;) {
        long n = next(buf.data(), buf.size());
        if (n <= 0) return out->bHeader ? 0 : -1;
        size_t len = static_cast<size_t>(n);
        if (len > buf.size() || len < 4) return -1;
        uint32_t type = LoadU32(buf.data());
        if (!out->bHeader && type != plat::kCrashMsgHeader) return -1;
        switch (type) {
            case plat::kCrashMsgHeader: {
                if (out->bHeader || len != sizeof(plat::CrashHeader)) return -1;
                plat::CrashHeader h;
                memcpy(&h, buf.data(), sizeof h);
                if (h.magic != plat::kCrashRecordMagic || !HasNul(h.folder, sizeof h.folder) ||
                    !HasNul(h.crashLog, sizeof h.crashLog))
                    return -1;
                out->header = h;
                out->bHeader = true;
                windowStart = PageOf(h.gregs[plat::kRegRsp]);
                break;
            }
            case plat::kCrashMsgMaps:
                if (out->strMaps.size() + (len - 4) > plat::kCrashMapsMax) return -1;
                out->strMaps.append(reinterpret_cast<const char*>(buf.data() + 4), len - 4);
                break;
            case plat::kCrashMsgPage: {
                if (len != sizeof(plat::CrashPageHead) + plat::kCrashPageSize) return -1;
                plat::CrashPageHead head;
                memcpy(&head, buf.data(), sizeof head);
                if (PageOf(head.address) != head.address || head.address < windowStart ||
                    head.address - windowStart >= plat::kCrashStackWindow ||
                    out->vtPages.size() >= plat::kCrashStackPages)
                    return -1;
                for (const plat::CrashPage& p : out->vtPages)
                    if (p.address == head.address) return -1;
                plat::CrashPage page;
                page.address = head.address;
                page.bytes.assign(buf.data() + sizeof head, buf.data() + len);
                out->vtPages.push_back(std::move(page));
                break;
            }
            case plat::kCrashMsgEnd:
                if (len != 4) return -1;
                out->bEnded = true;
                return 1;
            default:
                return -1;
        }
    }
}

// ---- the report ------------------------------------------------------------------------

CStackWalker::CStackWalker(plat::ICrashSymbols* pSymbols, int nProcessId, const char* pszSymPath)
    : m_hProcess(pSymbols),
      m_dwProcessId(nProcessId),
      m_szSymPath(pszSymPath ? pszSymPath : ""),
      m_bSymbolsReady(pSymbols != nullptr) {}

CBaseException::CBaseException(plat::ICrashSymbols* pSymbols, int nProcessId, const char* pszSymPath,
                               const CCrashRecord* pRecord)
    : CStackWalker(pSymbols, nProcessId, pszSymPath), m_pRecord(pRecord) {}

void CBaseException::OutputString(const char* pszFormat, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, pszFormat);
    vsnprintf(buf, sizeof buf, pszFormat, ap);
    va_end(ap);
    CKxStringW line = KxUtf8ToWide(buf);
    if (line.GetLength() > 1023) line = line.Left(1023);
    m_strLog += line;
    if (plat::StdoutIsTerminal()) {
        CKxStringA narrow = Narrow(line);
        fwrite(narrow.c_str(), 1, static_cast<size_t>(narrow.GetLength()), stdout);
        fflush(stdout);
    }
}

void CBaseException::ShowModuleInfo() {
    std::string user;
    if (plat::UserName(plat::RealUserId(), &user) != 0 || user.size() > 15) user.clear();
    OutputString("Current User:%s\r\n", user.c_str());
    OutputString("BaseAddress:\tSize:\tName\tPath\tSymbolPath\tVersion\r\n");
    if (!m_hProcess) return;
    for (const plat::CrashModule& m : m_hProcess->Modules()) {
        OutputString("%016llx\t%d\t%s\t%s\t%s\t%s\r\n", static_cast<unsigned long long>(m.base),
                     static_cast<int>(m.size), m.name.c_str(), m.path.c_str(), m.symbolFile.c_str(),
                     m.buildId.c_str());
    }
}

void CBaseException::ShowExceptionCode(uint32_t nCode) {
    const char* name = nullptr;
    const char* text = nullptr;
    if (plat::CrashCodeText(nCode, &name, &text))
        OutputString("Exception Code :%08x %s(%s)\r\n", nCode, name, text);
    else
        OutputString("Exception Code :%08x %s\r\n", nCode, plat::CrashSignalText(static_cast<int>(nCode)));
}

int CBaseException::GetLogicalAddress(uint64_t addr, std::string* pModule, uint32_t* pSection,
                                      uint64_t* pOffset) {
    pModule->clear();
    *pSection = 0;
    *pOffset = 0;
    plat::CrashModule mod;
    if (!m_hProcess || addr == 0 || !m_hProcess->ModuleOf(addr, &mod)) return 0;
    for (const plat::CrashSection& s : mod.sections) {
        if (addr >= s.start && addr - s.start < s.size) {
            *pModule = mod.path;
            *pSection = static_cast<uint32_t>(s.index);
            *pOffset = addr - s.start;
            return 1;
        }
    }
    return 0;
}

void CBaseException::ShowRegisters() {
    using namespace plat;
    const CrashHeader& h = m_pRecord->header;
    auto r = [&](int i) { return static_cast<unsigned long long>(h.gregs[i]); };
    OutputString("\nRegisters:\r\n");
    OutputString("RAX:%016llX\r\nRBX:%016llX\r\nRCX:%016llX\r\nRDX:%016llX\r\nRSI:%016llX\r\nRDI:%016llX\r\n",
                 r(kRegRax), r(kRegRbx), r(kRegRcx), r(kRegRdx), r(kRegRsi), r(kRegRdi));
    OutputString("R8:%016llX\r\nR9:%016llX\r\nR10:%016llX\r\nR11:%016llX\r\n", r(kRegR8), r(kRegR9),
                 r(kRegR10), r(kRegR11));
    OutputString("R12:%016llX\r\nR13:%016llX\r\nR14:%016llX\r\nR15:%016llX\r\n", r(kRegR12), r(kRegR13),
                 r(kRegR14), r(kRegR15));
    uint64_t seg = h.gregs[kRegCsGsFs];
    // CS, GS and FS in the low three 16-bit parts, SS in the top one.
    unsigned cs = seg & 0xFFFF, gs = (seg >> 16) & 0xFFFF, fs = (seg >> 32) & 0xFFFF,
             ss = (seg >> 48) & 0xFFFF;
    OutputString("CS:RIP:%04X:%016llX\r\n", cs, r(kRegRip));
    OutputString("SS:RSP:%04X:%016llX  RBP:%016llX\r\n", ss, r(kRegRsp), r(kRegRbp));
    OutputString("DS:%04X  ES:%04X  FS:%04X  GS:%04X\r\n", static_cast<unsigned>(h.ds),
                 static_cast<unsigned>(h.es), fs, gs);
    OutputString("Flags:%08X\r\n", static_cast<unsigned>(h.gregs[kRegEfl] & 0xFFFFFFFF));
    OutputString("\r\n");
}

void CBaseException::ShowCallstack() {
    OutputString("Show CallStack:\r\n");
    auto failure = [&](uint64_t pc, int error) {
        std::string module;
        uint32_t section = 0;
        uint64_t offset = 0;
        GetLogicalAddress(pc, &module, &section, &offset);
        OutputString(" Call SymGetLineFromAddr64 address:  %016llX %02X:%08X %s error:%08x\r\n",
                     static_cast<unsigned long long>(pc), section, static_cast<unsigned>(offset),
                     module.c_str(), static_cast<unsigned>(error));
    };
    const uint64_t rip = m_pRecord->header.gregs[plat::kRegRip];
    if (!m_hProcess) {
        failure(rip, 0);
        return;
    }
    std::vector<plat::CrashFrame> frames;
    int error = m_hProcess->Walk(kx::kCrashMaxFrames, &frames);
    if (frames.size() > static_cast<size_t>(kx::kCrashMaxFrames)) frames.resize(kx::kCrashMaxFrames);
    if (frames.empty()) {
        failure(rip, error);
        return;
    }
    for (const plat::CrashFrame& f : frames) {
        if (f.pc == 0) continue;
        // A return address points after the call: its caller's line is the
        // one before it.
        uint64_t at = f.activation ? f.pc : f.pc - 1;
        std::string name;
        if (!m_hProcess->Symbol(at, &name)) {
            failure(f.pc, m_hProcess->LastError());
            continue;
        }
        std::string file;
        int line = 0;
        if (m_hProcess->Line(at, &file, &line))
            OutputString("%016llx:%s [%s][%ld]\r\n", static_cast<unsigned long long>(f.pc), name.c_str(),
                         file.c_str(), static_cast<long>(line));
        else
            OutputString("%016llx:%s [][0]\r\n", static_cast<unsigned long long>(f.pc), name.c_str());
    }
}

void CBaseException::ShowExceptionInformation() {
    const plat::CrashHeader& h = m_pRecord->header;
    OutputString("Exceptions: (%s)\r\n", kx::kCrashVersionText);
    ShowExceptionCode(plat::CrashExceptionCode(h.signo, h.code, h.addr, h.gregs[plat::kRegRsp]));
    std::string module;
    uint32_t section = 0;
    uint64_t offset = 0;
    const uint64_t rip = h.gregs[plat::kRegRip];
    GetLogicalAddress(rip, &module, &section, &offset);
    OutputString("Fault address:  %016llX %02X:%08X %s\r\n", static_cast<unsigned long long>(rip), section,
                 static_cast<unsigned>(offset), module.c_str());
    ShowRegisters();
    ShowCallstack();
}

CKxStringA BuildCrashReport(const CCrashRecord& record, plat::ICrashSymbols* pSymbols) {
    CBaseException ex(pSymbols, record.header.pid, nullptr, &record);
    ex.ShowExceptionInformation();
    CKxStringA text = Narrow(LocalTimeString());
    text.AppendFormat(" type:%d time:%lld%s\r\n", record.header.stage,
                      static_cast<long long>(record.header.elapsedMs), kx::kCrashBuildDateText);
    text += Narrow(ex.GetLogText());
    return text;
}

// ---- the reporter ------------------------------------------------------------------------

int RestoreSymbolFile(const CKxStringW& packPath, const CKxStringW& symbolPath) {
    CKxMemBuffer content;
    if (!ReadPackedFile(packPath, content)) return 0;
    return WriteDataToFile(symbolPath, content.GetData(), content.GetSize());
}

int SendCrashText(const std::string& folder, uint32_t nPeerUid, int nAnswerMs, const CKxStringA& text) {
    HideWndSetChannel(folder, nPeerUid);
    HideWndSetAnswerLimit(nAnswerMs);
    CHideWndPeer main(kChannelMain);
    return main.Send(151, text.c_str(), text.GetLength());
}

int ExceptionFilter(const CCrashRecord& record) {
    const plat::CrashHeader& h = record.header;
    CKxStringW base = ExePath();
    int n = base.GetLength();
    if (n >= 4 && CKxStringW(base.c_str() + n - 4) == u".exe") base = base.Left(n - 4);
    const CKxStringW pack = base + kx::kCrashSymbolPackSuffix;

    // The debug file is restored into a folder of this reporter's own, so two
    // processes crashing at once never share it.
    std::string folder;
    std::string restored;
    if (plat::MakePrivateFolder(&folder) == 0) {
        restored = folder + Narrow(GetPathFileName(base, true)).c_str() + ".debug";
        if (!RestoreSymbolFile(pack, Wide(restored))) restored.clear();
    }

    plat::CrashSymbolsInput in;
    in.pid = h.pid;
    in.tid = h.tid;
    in.maps = record.strMaps;
    DwarfRegisters(h, in.regs);
    in.pages = &record.vtPages;
    in.restoredDebug = restored;
    std::unique_ptr<plat::ICrashSymbols> symbols = plat::OpenCrashSymbols(in);
    CKxStringA text = BuildCrashReport(record, symbols.get());
    symbols.reset();
    if (!restored.empty()) plat::RemoveFile(restored.c_str());
    if (!folder.empty()) plat::RemoveDir(folder.c_str());

    const uint32_t peer = h.ownerUid == plat::RealUserId() ? plat::kNoUid : h.ownerUid;
    if (h.hasEndpoint && SendCrashText(h.folder, peer, h.answerMs, text) == 1) return 0;
    // Appended the way the main process appends (and uploads) it; a root
    // reporter gives a log it made to the user it serves.
    const std::string log = h.crashLog;
    const size_t slash = log.rfind('/');
    if (slash == std::string::npos) return 1;
    plat::PathInfo info;
    const bool existed = plat::StatPath(log.c_str(), &info) == 0;
    if (!AppendCrashLogTo(Wide(log.substr(0, slash + 1)), text.c_str(), text.GetLength())) return 1;
    if (!existed && peer != plat::kNoUid) plat::GiveFileTo(log.c_str(), peer);
    return 0;
}

int RunCrashReporter() {
    if (plat::CrashReporterTakeChannel(3) != 0) return 2;
    // libdw would fetch missing debug files from a server; a report never
    // touches the network.
    plat::CrashUnsetEnv("DEBUGINFOD_URLS");
    CCrashRecord record;
    int rc = ReadCrashRecord([](uint8_t* buf, size_t cap) { return plat::CrashRecvMessage(3, buf, cap); },
                             &record);
    if (rc < 0) return 1;
    return ExceptionFilter(record);
}
