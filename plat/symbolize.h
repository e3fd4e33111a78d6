// Symbols of a crashed process, for its report: the call stack walked from
// the registers and stack pages of its record, the function and source line
// of an address, and the modules from its memory map.
//
// OpenCrashSymbols reads debug information from the files the map names and
// from the folders the system keeps them in; it never asks the network. A
// restored debug file is used for a module only when its GNU build id is
// that module's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plat {

// One allocated section of a module, at its run-time address.
struct CrashSection {
    int index = 0;  // the section's number in its file
    uint64_t start = 0;
    uint64_t size = 0;
};

struct CrashModule {
    uint64_t base = 0;
    uint64_t size = 0;
    std::string name;        // file name
    std::string path;        // the mapped file
    std::string symbolFile;  // the file its debug information came from
    std::string buildId;     // lower-case hex
    std::vector<CrashSection> sections;
};

struct CrashFrame {
    uint64_t pc = 0;
    bool activation = false;  // the interrupted instruction itself, not a return address
};

// Stack bytes of the crashed thread.
struct CrashPage {
    uint64_t address = 0;
    std::vector<uint8_t> bytes;  // kCrashPageSize of them
};

class ICrashSymbols {
public:
    virtual ~ICrashSymbols() = default;
    // Up to max frames, innermost first. 0 when the walk reached the stack's
    // end or max, else the error number that stopped it (frames so far kept).
    virtual int Walk(int max, std::vector<CrashFrame>* frames) = 0;
    // The demangled name of the function holding pc.
    virtual bool Symbol(uint64_t pc, std::string* name) = 0;
    // The source file and line of pc.
    virtual bool Line(uint64_t pc, std::string* file, int* line) = 0;
    // The file-backed module holding addr.
    virtual bool ModuleOf(uint64_t addr, CrashModule* out) = 0;
    virtual std::vector<CrashModule> Modules() = 0;
    // The error number of the last failed call, and its text.
    virtual int LastError() = 0;
    virtual std::string ErrorText(int error) = 0;
};

struct CrashSymbolsInput {
    int pid = 0;
    int tid = 0;
    std::string maps;  // the text of /proc/<pid>/maps
    // DWARF registers 0-16 of x86-64: rax rdx rcx rbx rsi rdi rbp rsp
    // r8-r15 rip.
    uint64_t regs[17] = {};
    const std::vector<CrashPage>* pages = nullptr;  // the only memory the walk reads
    std::string restoredDebug;                      // a debug file to try first, or empty
};

// Null when the map cannot be read at all.
std::unique_ptr<ICrashSymbols> OpenCrashSymbols(const CrashSymbolsInput& in);

// The GNU build id of an ELF file in lower-case hex; empty when it has none.
std::string ElfBuildId(const std::string& path);

}  // namespace plat
