// The crash report's text over fake symbols, the code table, and the
// record reader.
#include <signal.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/CrashReport.h"
#include "app/tests/crash_fake_symbols.h"
#include "kxLib/kxString.h"

namespace {

// The log is wide text while the expected strings are UTF-8, with Chinese descriptions among them.
// Converting it here lets the tests compare whole texts byte by byte.
std::string Log(const CBaseException& ex) {
    CKxStringA a = KxWideToUtf8(ex.GetLogText().c_str(), ex.GetLogText().GetLength());
    return std::string(a.c_str(), static_cast<size_t>(a.GetLength()));
}

// A header with every register set to a value of its own.
CCrashRecord FixedRecord() {
    CCrashRecord r;
    plat::CrashHeader& h = r.header;
    h.type = plat::kCrashMsgHeader;
    h.magic = plat::kCrashRecordMagic;
    h.signo = SIGSEGV;
    h.code = SEGV_MAPERR;
    h.addr = 0;
    h.pid = 4242;
    h.tid = 4243;
    // Entry i gets the byte i + 1 eight times over: entry 0 is 0101010101010101 and entry 13 is
    // 0E0E0E0E0E0E0E0E. A value printed under the wrong name is therefore noticed. The entries the
    // report prints in a form of their own are overwritten below.
    for (int i = 0; i < plat::kCrashRegCount; ++i)
        h.gregs[i] = 0x0101010101010101ULL * static_cast<uint64_t>(i + 1);
    h.gregs[plat::kRegRip] = 0x0000555500001234ULL;
    // The record tests use the page this address lies in, 00007FFC12345000, as the lowest stack
    // page a record may hold.
    h.gregs[plat::kRegRsp] = 0x00007FFC12345678ULL;
    h.gregs[plat::kRegEfl] = 0x0000000000010246ULL;
    // ss (top) 002B, fs 0000, gs 0000, cs 0033
    h.gregs[plat::kRegCsGsFs] = 0x002B000000000033ULL;
    h.ds = 0;
    h.es = 0;
    // Set by hand because this record does not come through ReadCrashRecord.
    r.bHeader = true;
    return r;
}

// One text serves both the full report and the short one, so a change to either layout that the
// other does not follow fails a test. The block opens with a bare "\n", while its other lines end
// in "\r\n". In the SS line the top 16 bits of the packed entry appear as 002B, and the flags are
// printed with 8 digits.
const char kFixedRegisters[] =
    "\nRegisters:\r\n"
    "RAX:0E0E0E0E0E0E0E0E\r\n"
    "RBX:0C0C0C0C0C0C0C0C\r\n"
    "RCX:0F0F0F0F0F0F0F0F\r\n"
    "RDX:0D0D0D0D0D0D0D0D\r\n"
    "RSI:0A0A0A0A0A0A0A0A\r\n"
    "RDI:0909090909090909\r\n"
    "R8:0101010101010101\r\n"
    "R9:0202020202020202\r\n"
    "R10:0303030303030303\r\n"
    "R11:0404040404040404\r\n"
    "R12:0505050505050505\r\n"
    "R13:0606060606060606\r\n"
    "R14:0707070707070707\r\n"
    "R15:0808080808080808\r\n"
    "CS:RIP:0033:0000555500001234\r\n"
    "SS:RSP:002B:00007FFC12345678  RBP:0B0B0B0B0B0B0B0B\r\n"
    "DS:0000  ES:0000  FS:0000  GS:0000\r\n"
    "Flags:00010246\r\n"
    "\r\n";

// ---- exception codes ------------------------------------------------------------

struct CodeCase {
    int signo;
    int code;
    // The address the fault touched. It matters for SIGSEGV alone, where its distance from rsp
    // separates a stack overflow from another bad access.
    uint64_t addr;
    uint32_t want;
};

TEST(CrashCode, EverySignalAndCodeMapsToItsRow) {
    const uint64_t rsp = 0x7FFC00100000ULL;
    // The overflow range reaches 65536 bytes to both sides of rsp, ends included: rsp - 65536
    // still gives C00000FD, rsp - 65537 gives C0000005. A SIGSEGV sent by a process (SI_USER) is
    // no fault and keeps its number, 11, while one raised by the kernel without an address counts
    // as an access violation. A code without a row, such as 99 under SIGFPE, falls back to the
    // signal's number, 8.
    const CodeCase cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0, 0xC0000005},
        {SIGSEGV, SEGV_ACCERR, 0x1000, 0xC0000005},
        {SIGSEGV, SEGV_MAPERR, rsp - 8, 0xC00000FD},
        {SIGSEGV, SEGV_MAPERR, rsp - 65536, 0xC00000FD},
        {SIGSEGV, SEGV_MAPERR, rsp + 65536, 0xC00000FD},
        {SIGSEGV, SEGV_MAPERR, rsp - 65537, 0xC0000005},
        {SIGSEGV, SI_KERNEL, 0, 0xC0000005},
        {SIGSEGV, SI_USER, 0, 11},
        {SIGABRT, SI_TKILL, 0, 6},
        {SIGTERM, SI_USER, 0, 15},
        {SIGBUS, BUS_ADRALN, 0, 0x80000002},
        {SIGBUS, BUS_ADRERR, 0, 0xC0000006},
        {SIGBUS, BUS_OBJERR, 0, 0xC0000006},
        {SIGILL, ILL_PRVOPC, 0, 0xC0000096},
        {SIGILL, ILL_PRVREG, 0, 0xC0000096},
        {SIGILL, ILL_ILLOPN, 0, 0xC000001D},
        {SIGILL, ILL_ILLOPC, 0, 0xC000001D},
        {SIGFPE, FPE_INTDIV, 0, 0xC0000094},
        {SIGFPE, FPE_INTOVF, 0, 0xC0000095},
        {SIGFPE, FPE_FLTDIV, 0, 0xC000008E},
        {SIGFPE, FPE_FLTOVF, 0, 0xC0000091},
        {SIGFPE, FPE_FLTUND, 0, 0xC0000093},
        {SIGFPE, FPE_FLTRES, 0, 0xC000008F},
        {SIGFPE, FPE_FLTINV, 0, 0xC0000090},
        {SIGFPE, FPE_FLTSUB, 0, 0xC000008C},
        {SIGFPE, 99, 0, 8},
        {SIGTRAP, TRAP_TRACE, 0, 0x80000004},
        {SIGTRAP, TRAP_BRKPT, 0, 0x80000003},
        {SIGTRAP, SI_KERNEL, 0, 0x80000003},
    };
    for (const CodeCase& c : cases)
        EXPECT_EQ(plat::CrashExceptionCode(c.signo, c.code, c.addr, rsp), c.want)
            << "signal " << c.signo << " code " << c.code << " address " << std::hex << c.addr;
}

TEST(CrashCode, CodeLineNamesTheRowOrTheSignal) {
    // Covers the three outcomes: a code in the table prints its name and description, a plain
    // signal number prints the signal's name, and an unknown code prints nothing after the space,
    // which stays.
    const struct {
        uint32_t code;
        const char* line;
    } cases[] = {
        {0xC0000005, "Exception Code :c0000005 ACCESS_VIOLATION(读写非法内存)\r\n"},
        {0xC00000FD, "Exception Code :c00000fd STACK_OVERFLOW(栈溢出)\r\n"},
        {0x80000003, "Exception Code :80000003 BREAKPOINT(遇到一个断点)\r\n"},
        {6, "Exception Code :00000006 Aborted\r\n"},
        {11, "Exception Code :0000000b Segmentation fault\r\n"},
        {0xE06D7363, "Exception Code :e06d7363 \r\n"},
    };
    CCrashRecord r = FixedRecord();
    for (const auto& c : cases) {
        // A new object for each case, because the text collects in the object's log. The code line
        // needs no symbols, so none are given.
        CBaseException ex(nullptr, 1, nullptr, &r);
        ex.ShowExceptionCode(c.code);
        EXPECT_EQ(Log(ex), c.line);
    }
}

// ---- registers ----------------------------------------------------------------------

TEST(CrashRegisters, FixedRegistersGiveTheExactText) {
    CCrashRecord r = FixedRecord();
    CBaseException ex(nullptr, 1, nullptr, &r);
    ex.ShowRegisters();
    EXPECT_EQ(Log(ex), kFixedRegisters);
}

TEST(CrashRegisters, ShortReportHasTheSameRegistersAndItsOwnHead) {
    CCrashRecord r = FixedRecord();
    // The stage is printed as "type:" and the elapsed time as "time:", directly followed by the
    // build date passed in below.
    r.header.stage = 201;
    r.header.elapsedMs = 1234;
    char buf[8192];
    // 2023-07-27 10:20:30 local time, as milliseconds.
    const int64_t localMs = 1690453230000LL + 456;
    size_t n = plat::CrashShortReport(r.header, localMs, "23.07.27.51", "Jul 27 2023 ", buf, sizeof buf);
    std::string text(buf, n);
    const std::string head =
        "2023-07-27 10:20:30 type:201 time:1234Jul 27 2023 \r\n"
        "Exceptions: (23.07.27.51)\r\n"
        "Exception Code :c0000005 ACCESS_VIOLATION(读写非法内存)\r\n"
        "Fault address:  0000555500001234 00:00000000 \r\n";
    EXPECT_EQ(text, head + kFixedRegisters);
    // A buffer too small is filled and not overrun.
    char small[40];
    memset(small, 'x', sizeof small);
    // The limit passed is 20 although the array has 40 bytes, so a write past the limit would show
    // as a changed byte without running over real memory. The result is the number of bytes
    // written, and byte 20 keeps its 'x'.
    EXPECT_EQ(plat::CrashShortReport(r.header, localMs, "v", "d", small, 20), 20u);
    EXPECT_EQ(small[20], 'x');
}

// ---- frames ---------------------------------------------------------------------------

TEST(CrashFrames, EachFrameKindHasItsLine) {
    CFakeSymbols sym;
    // Section 14 starts at 0x401000, so the unresolved frame at 0x401300 prints as 0E:00000300:
    // the section in hex, then the distance from its start.
    sym.modules.push_back(FakeModule("/opt/velmio/velmio", 0x400000, 0x10000, {{14, 0x401000, 0x2000}}));
    // The flag says whether the address is the crashing instruction itself. A return address
    // points behind its call, which can already belong to the next line or function, so it is
    // looked up one byte earlier: 0x401101 is found under 0x401100 and 0x401200 under 0x4011FF.
    // The line still prints the address unchanged.
    sym.frames = {
        {0x401010, true},         // name and line, looked up at the pc itself
        {0x401101, false},        // a return address: looked up one byte before
        {0, false},               // skipped
        {0x401200, false},        // name only
        {0x401300, false},        // nothing: the failure line with section and offset
        {0x7F0000001000, false},  // in no module
    };
    sym.names[0x401010] = "CVpnMain::Run()";
    sym.lines[0x401010] = {"/src/tunnel/VpnMain.cpp", 120};
    sym.names[0x401100] = "main";
    sym.lines[0x401100] = {"/src/app/exe/velmioMain.cpp", 9};
    sym.names[0x4011FF] = "memcpy";
    // Printed as 0000002a at the end of both failure lines. The frame outside the modules also has
    // zero for section and offset and an empty module name, which leaves two spaces before
    // "error".
    sym.error = 0x2A;
    CCrashRecord r = FixedRecord();
    CBaseException ex(&sym, 1, nullptr, &r);
    ex.ShowCallstack();
    EXPECT_EQ(Log(ex),
              "Show CallStack:\r\n"
              "0000000000401010:CVpnMain::Run() [/src/tunnel/VpnMain.cpp][120]\r\n"
              "0000000000401101:main [/src/app/exe/velmioMain.cpp][9]\r\n"
              "0000000000401200:memcpy [][0]\r\n"
              " Call SymGetLineFromAddr64 address:  0000000000401300 0E:00000300 /opt/velmio/velmio "
              "error:0000002a\r\n"
              " Call SymGetLineFromAddr64 address:  00007F0000001000 00:00000000  error:0000002a\r\n");
}

TEST(CrashFrames, AWalkThatDoesNotEndStopsAt256Frames) {
    CFakeSymbols sym;
    // None of these addresses has a name, but a failure line is one line too, so lines can be
    // counted as frames.
    for (int i = 0; i < 300; ++i) sym.frames.push_back({0x401000u + 16u * static_cast<unsigned>(i), false});
    sym.bIgnoreMax = true;  // even a walker that gives more is cut
    CCrashRecord r = FixedRecord();
    CBaseException ex(&sym, 1, nullptr, &r);
    ex.ShowCallstack();
    std::string log = Log(ex);
    size_t lines = 0;
    for (size_t p = 0; (p = log.find("\r\n", p)) != std::string::npos; p += 2) ++lines;
    // One heading and 256 frames: the last 44 of the 300 are dropped.
    EXPECT_EQ(lines, 1u + 256u);
    // The report also passes its limit to the walker, so it does not depend on cutting the result
    // afterwards.
    EXPECT_EQ(sym.nMaxAsked, 256);
}

TEST(CrashFrames, NoFramesGiveTheFailureLineOfTheFaultWithTheWalkError) {
    CFakeSymbols sym;
    // With no frame at all the report falls back to RIP from the header, 0000555500001234. The
    // number it prints is then the error of the walk and not the one of a symbol lookup.
    sym.walkError = 7;
    CCrashRecord r = FixedRecord();
    CBaseException ex(&sym, 1, nullptr, &r);
    ex.ShowCallstack();
    EXPECT_EQ(Log(ex),
              "Show CallStack:\r\n Call SymGetLineFromAddr64 address:  0000555500001234 00:00000000  "
              "error:00000007\r\n");
}

TEST(CrashFrames, ALongLineIsCutAt1023Characters) {
    CFakeSymbols sym;
    sym.frames = {{0x401000, true}};
    sym.names[0x401000] = std::string(3000, 'n');
    CCrashRecord r = FixedRecord();
    CBaseException ex(&sym, 1, nullptr, &r);
    ex.ShowCallstack();
    // 17 is the length of the heading line, which does not count towards the limit. The name alone
    // has 3000 characters, so the frame's line is certain to reach it.
    EXPECT_EQ(ex.GetLogText().GetLength(), 17 + 1023);
}

// ---- logical addresses -----------------------------------------------------------------

TEST(CrashLogicalAddress, SectionsAreHalfOpenAndOnlyFileModulesCount) {
    CFakeSymbols sym;
    // .text [0x401000, 0x403000) and .rodata right behind it; a gap up to .data.
    sym.modules.push_back(FakeModule("/usr/bin/velmio", 0x400000, 0x10000,
                                     {{14, 0x401000, 0x2000}, {16, 0x403000, 0x800}, {23, 0x405000, 0x100}}));
    const struct {
        uint64_t addr;
        int found;
        uint32_t section;
        uint64_t offset;
        const char* module;
    } cases[] = {
        {0x401000, 1, 14, 0, "/usr/bin/velmio"},       // first byte of .text
        {0x402FFF, 1, 14, 0x1FFF, "/usr/bin/velmio"},  // last byte
        {0x403000, 1, 16, 0, "/usr/bin/velmio"},       // the boundary belongs to the next one only
        {0x403800, 0, 0, 0, ""},                       // section end, in the gap
        {0x404000, 0, 0, 0, ""},                       // gap
        {0x400010, 0, 0, 0, ""},                       // the headers: in the module, in no section
        {0x55550000, 0, 0, 0, ""},                     // heap
        {0, 0, 0, 0, ""},                              // null
    };
    CCrashRecord r = FixedRecord();
    CBaseException ex(&sym, 1, nullptr, &r);
    for (const auto& c : cases) {
        // The outputs start with leftover values, so a lookup that finds nothing must clear all
        // three and not just return 0.
        std::string module = "stale";
        uint32_t section = 99;
        uint64_t offset = 99;
        EXPECT_EQ(ex.GetLogicalAddress(c.addr, &module, &section, &offset), c.found) << std::hex << c.addr;
        EXPECT_EQ(section, c.section) << std::hex << c.addr;
        EXPECT_EQ(offset, c.offset) << std::hex << c.addr;
        EXPECT_EQ(module, c.module) << std::hex << c.addr;
    }
}

TEST(CrashLogicalAddress, FaultAddressLineHasModuleSectionAndOffset) {
    CFakeSymbols sym;
    // RIP is 0x555500001234 and the section starts at 0x555500001000, which gives section 14, or
    // 0E, and offset 00000234 in the expected line.
    sym.modules.push_back(
        FakeModule("/usr/bin/velmio", 0x555500000000, 0x10000, {{14, 0x555500001000, 0x1000}}));
    CCrashRecord r = FixedRecord();
    CBaseException ex(&sym, 1, nullptr, &r);
    ex.ShowExceptionInformation();
    std::string log = Log(ex);
    // The registers that follow have their own test, so the comparison stops in front of them.
    EXPECT_EQ(log.substr(0, log.find("\nRegisters")),
              "Exceptions: (23.07.27.51)\r\n"
              "Exception Code :c0000005 ACCESS_VIOLATION(读写非法内存)\r\n"
              "Fault address:  0000555500001234 0E:00000234 /usr/bin/velmio\r\n");
}

// ---- modules ------------------------------------------------------------------------------

TEST(CrashModules, OneRowPerModule) {
    CFakeSymbols sym;
    sym.modules.push_back(FakeModule("/usr/bin/velmio", 0x555500000000, 0x12345, {}));
    // The symbol file and the build id fill the SymbolPath and Version columns. The second module
    // has neither, and its row must keep the tabs so that the columns still line up.
    sym.modules.back().symbolFile = "/tmp/x/velmio.debug";
    sym.modules.back().buildId = "0a1b2c";
    sym.modules.push_back(FakeModule("/lib/libc.so.6", 0x7F0000000000, 0x1000, {}));
    CCrashRecord r = FixedRecord();
    CBaseException ex(&sym, 1, nullptr, &r);
    ex.ShowModuleInfo();
    std::string log = Log(ex);
    ASSERT_EQ(log.rfind("Current User:", 0), 0u);
    // 13 is the length of "Current User:". The name depends on who runs the test, so only its
    // length is checked here and the lines after it are compared exactly.
    std::string user = log.substr(13, log.find("\r\n") - 13);
    EXPECT_LE(user.size(), 15u);
    EXPECT_EQ(log.substr(log.find("\r\n") + 2),
              "BaseAddress:\tSize:\tName\tPath\tSymbolPath\tVersion\r\n"
              "0000555500000000\t74565\tvelmio\t/usr/bin/velmio\t/tmp/x/velmio.debug\t0a1b2c\r\n"
              "00007f0000000000\t4096\tlibc.so.6\t/lib/libc.so.6\t\t\r\n");
}

// ---- the record reader ----------------------------------------------------------------------

std::string Bytes(const void* p, size_t n) {
    // Copies the value as it lies in memory, byte order and padding included, because the crashing
    // process and its reporter run on the same machine and share the structures.
    return std::string(static_cast<const char*>(p), n);
}

std::string U32(uint32_t v) {
    return Bytes(&v, 4);
}

std::string HeaderMsg(const plat::CrashHeader& h) {
    return Bytes(&h, sizeof h);
}

std::string PageMsg(uint64_t addr, char fill) {
    plat::CrashPageHead head = {plat::kCrashMsgPage, 0, addr};
    return Bytes(&head, sizeof head) + std::string(plat::kCrashPageSize, fill);
}

// The text has no terminator; its length follows from the size of the message.
std::string MapsMsg(const std::string& text) {
    return U32(plat::kCrashMsgMaps) + text;
}

const std::string kEnd = U32(plat::kCrashMsgEnd);

// Stands in for the socket and hands out one message per call, then 0 for the end of the stream.
// It copies at most cap bytes but returns the message's full size, which is how the reader can
// tell that a message did not fit. The result is 1 for a whole record, 0 for one cut short and -1
// for one refused.
int Read(const std::vector<std::string>& msgs, CCrashRecord* out) {
    size_t i = 0;
    return ReadCrashRecord(
        [&](uint8_t* buf, size_t cap) -> long {
            if (i == msgs.size()) return 0;
            const std::string& m = msgs[i++];
            memcpy(buf, m.data(), std::min(cap, m.size()));
            return static_cast<long>(m.size());
        },
        out);
}

TEST(CrashRecord, AWholeRecordIsReadAsSent) {
    CCrashRecord fixed = FixedRecord();
    plat::CrashHeader h = fixed.header;
    strcpy(h.folder, "/run/user/1000/velmio/");
    strcpy(h.crashLog, "/home/u/.local/share/velmio/crash.log");
    // RSP in the fixed header is 00007FFC12345678, so this is its page and the lowest one
    // accepted. The second page sent below leaves a gap of one page, which is allowed: an
    // unreadable page may be missing.
    const uint64_t page = 0x00007FFC12345000ULL;
    CCrashRecord r;
    ASSERT_EQ(Read({HeaderMsg(h), MapsMsg("55550000-55560000 r-xp 0 08:01 1 /usr/bin/velmio\n"),
                    MapsMsg("more\n"), PageMsg(page, 'a'), PageMsg(page + 2 * 4096, 'b'), kEnd},
                   &r),
              1);
    EXPECT_TRUE(r.bEnded);
    EXPECT_EQ(memcmp(&r.header, &h, sizeof h), 0);
    // The two maps messages are joined in the order they came, with nothing put between them.
    EXPECT_EQ(r.strMaps, "55550000-55560000 r-xp 0 08:01 1 /usr/bin/velmio\nmore\n");
    ASSERT_EQ(r.vtPages.size(), 2u);
    EXPECT_EQ(r.vtPages[1].address, page + 2 * 4096);
    EXPECT_EQ(r.vtPages[1].bytes, std::vector<uint8_t>(4096, 'b'));
}

TEST(CrashRecord, ARecordCutShortIsUsedAsFarAsItIsWhole) {
    CCrashRecord fixed = FixedRecord();
    CCrashRecord r;
    // The end message is missing, as when the crashing process dies while sending. The reader
    // returns 0 and not -1, and what came before stays usable.
    EXPECT_EQ(Read({HeaderMsg(fixed.header), MapsMsg("m\n"), PageMsg(0x00007FFC12345000ULL, 'a')}, &r), 0);
    EXPECT_FALSE(r.bEnded);
    EXPECT_EQ(r.strMaps, "m\n");
    EXPECT_EQ(r.vtPages.size(), 1u);
}

TEST(CrashRecord, AnythingElseIsRefused) {
    const plat::CrashHeader good = FixedRecord().header;
    const uint64_t page = 0x00007FFC12345000ULL;  // RSP's page
    plat::CrashHeader badMagic = good;
    badMagic.magic ^= 1;
    plat::CrashHeader openFolder = good;
    // Fills the array to its last byte, so there is no terminating zero and reading it as a string
    // would run on into the next field.
    memset(openFolder.folder, 'f', sizeof openFolder.folder);
    plat::CrashHeader openLog = good;
    memset(openLog.crashLog, 'l', sizeof openLog.crashLog);
    std::vector<std::string> mapsOverCap = {HeaderMsg(good)};
    // The loop includes the limit itself, so it sends one block more than fits and the total ends
    // above kCrashMapsMax. Each message alone has an accepted size, so the sum must be what is
    // refused.
    for (size_t n = 0; n <= plat::kCrashMapsMax; n += 4096)
        mapsOverCap.push_back(MapsMsg(std::string(4096, 'm')));

    // Most cases take good messages and spoil one thing, so that a refusal points at a single
    // rule. The two window cases sit right at the edges: one page below RSP's page, and the first
    // page after kCrashStackWindow bytes counted from it.
    const struct {
        const char* what;
        std::vector<std::string> msgs;
    } cases[] = {
        {"nothing", {}},
        {"bad magic", {HeaderMsg(badMagic), kEnd}},
        {"short header", {HeaderMsg(good).substr(0, sizeof good - 1), kEnd}},
        {"long header", {HeaderMsg(good) + "x", kEnd}},
        {"unterminated folder", {HeaderMsg(openFolder), kEnd}},
        {"unterminated crash log", {HeaderMsg(openLog), kEnd}},
        {"maps before the header", {MapsMsg("m"), HeaderMsg(good), kEnd}},
        {"two headers", {HeaderMsg(good), HeaderMsg(good), kEnd}},
        {"page unaligned", {HeaderMsg(good), PageMsg(page + 8, 'p'), kEnd}},
        {"page below the window", {HeaderMsg(good), PageMsg(page - 4096, 'p'), kEnd}},
        {"page above the window", {HeaderMsg(good), PageMsg(page + plat::kCrashStackWindow, 'p'), kEnd}},
        {"page twice", {HeaderMsg(good), PageMsg(page, 'p'), PageMsg(page, 'q'), kEnd}},
        {"page short", {HeaderMsg(good), PageMsg(page, 'p').substr(0, 100), kEnd}},
        {"maps over the cap", mapsOverCap},
        {"unknown type", {HeaderMsg(good), U32(9) + "xx", kEnd}},
        {"message too short", {HeaderMsg(good), "ab", kEnd}},
        {"end with bytes", {HeaderMsg(good), kEnd + "x"}},
        {"message larger than a page", {HeaderMsg(good), MapsMsg(std::string(9000, 'm')), kEnd}},
    };
    for (const auto& c : cases) {
        // A new record for each case, so that a header or page read in one case cannot influence
        // the next.
        CCrashRecord r;
        EXPECT_EQ(Read(c.msgs, &r), -1) << c.what;
    }
}

}  // namespace
