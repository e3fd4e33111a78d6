// Crash symbols on libdw: the modules from the record's memory map, the
// thread state from its registers and stack pages, and names, lines and
// sections of addresses.
#include "plat/symbolize.h"

#include <cxxabi.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>

#include "plat/crash.h"

namespace plat {

namespace {

std::string Hex(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

std::string ElfBuildIdOf(Elf* elf) {
    const void* id = nullptr;
    ssize_t n = dwelf_elf_gnu_build_id(elf, &id);
    if (n <= 0 || !id) return std::string();
    return Hex(static_cast<const uint8_t*>(id), static_cast<size_t>(n));
}

std::string ModuleBuildId(Dwfl_Module* mod) {
    const unsigned char* bits = nullptr;
    GElf_Addr vaddr = 0;
    int n = dwfl_module_build_id(mod, &bits, &vaddr);
    if (n <= 0 || !bits) return std::string();
    return Hex(bits, static_cast<size_t>(n));
}

class CLibdwSymbols;
// The session being read; libdw's debug-file callback has no argument of ours.
CLibdwSymbols* g_current = nullptr;

class CLibdwSymbols : public ICrashSymbols {
public:
    explicit CLibdwSymbols(const CrashSymbolsInput& in) : m_in(in) {
        m_callbacks.find_elf = dwfl_linux_proc_find_elf;
        m_callbacks.find_debuginfo = FindDebuginfo;
        m_callbacks.section_address = dwfl_offline_section_address;
        m_callbacks.debuginfo_path = nullptr;
        m_threadCallbacks.next_thread = NextThread;
        m_threadCallbacks.get_thread = GetThread;
        m_threadCallbacks.memory_read = MemoryRead;
        m_threadCallbacks.set_initial_registers = SetInitialRegisters;
        m_threadCallbacks.detach = nullptr;
        m_threadCallbacks.thread_detach = nullptr;
        if (in.pages)
            for (const CrashPage& p : *in.pages) m_pages.push_back(&p);
    }
    ~CLibdwSymbols() override {
        if (m_dwfl) dwfl_end(m_dwfl);
        if (g_current == this) g_current = nullptr;
    }

    bool Open() {
        g_current = this;
        m_dwfl = dwfl_begin(&m_callbacks);
        if (!m_dwfl) return false;
        FILE* f = fmemopen(const_cast<char*>(m_in.maps.data()), m_in.maps.size(), "r");
        if (!f) return false;
        dwfl_report_begin(m_dwfl);
        int rc = m_in.maps.empty() ? 0 : dwfl_linux_proc_maps_report(m_dwfl, f);
        fclose(f);
        dwfl_report_end(m_dwfl, nullptr, nullptr);
        if (rc != 0) m_nError = dwfl_errno();
        return true;
    }

    int Walk(int max, std::vector<CrashFrame>* frames) override {
        frames->clear();
        if (!m_bAttached) {
            if (!dwfl_attach_state(m_dwfl, nullptr, m_in.pid, &m_threadCallbacks, this)) {
                Fail();
                return m_nError ? m_nError : -1;
            }
            m_bAttached = true;
        }
        WalkState state{frames, max};
        int rc = dwfl_getthread_frames(m_dwfl, m_in.tid, OnFrame, &state);
        if (rc == -1 && !frames->empty() && state.full) return 0;
        if (rc == -1) {
            int e = dwfl_errno();
            // The walk ends with an error at the outermost frame on some
            // systems; a stack that gave frames counts as whole then.
            if (!frames->empty() && e == 0) return 0;
            m_nError = e;
            return frames->empty() ? (e ? e : -1) : 0;
        }
        return 0;
    }

    bool Symbol(uint64_t pc, std::string* name) override {
        Dwfl_Module* mod = dwfl_addrmodule(m_dwfl, pc);
        if (!mod) {
            Fail();
            return false;
        }
        GElf_Off off = 0;
        GElf_Sym sym;
        const char* raw = dwfl_module_addrinfo(mod, pc, &off, &sym, nullptr, nullptr, nullptr);
        if (!raw) {
            Fail();
            return false;
        }
        int status = 0;
        char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
        *name = status == 0 && demangled ? demangled : raw;
        free(demangled);
        return true;
    }

    bool Line(uint64_t pc, std::string* file, int* line) override {
        Dwfl_Module* mod = dwfl_addrmodule(m_dwfl, pc);
        if (!mod) {
            Fail();
            return false;
        }
        Dwfl_Line* l = dwfl_module_getsrc(mod, pc);
        if (!l) {
            Fail();
            return false;
        }
        Dwarf_Addr rowAddr = 0;
        int lineno = 0;
        const char* src = dwfl_lineinfo(l, &rowAddr, &lineno, nullptr, nullptr, nullptr);
        if (!src) {
            Fail();
            return false;
        }
        // The nearest row before a function's start belongs to other code
        // (an assembler block has no rows of its own): no line then.
        GElf_Off off = 0;
        GElf_Sym sym;
        if (dwfl_module_addrinfo(mod, pc, &off, &sym, nullptr, nullptr, nullptr) && rowAddr < pc - off)
            return false;
        *file = src;
        *line = lineno;
        return true;
    }

    bool ModuleOf(uint64_t addr, CrashModule* out) override {
        Dwfl_Module* mod = dwfl_addrmodule(m_dwfl, addr);
        if (!mod) {
            Fail();
            return false;
        }
        Describe(mod, out);
        return true;
    }

    std::vector<CrashModule> Modules() override {
        std::vector<CrashModule> out;
        dwfl_getmodules(m_dwfl, OnModule, &out, 0);
        return out;
    }

    int LastError() override { return m_nError; }
    std::string ErrorText(int error) override {
        const char* t = dwfl_errmsg(error);
        return t ? t : "";
    }

private:
    struct WalkState {
        std::vector<CrashFrame>* frames;
        int max;
        bool full = false;
    };

    void Fail() { m_nError = dwfl_errno(); }

    static void Describe(Dwfl_Module* mod, CrashModule* out) {
        Dwarf_Addr start = 0, end = 0;
        const char* mainfile = nullptr;
        const char* debugfile = nullptr;
        const char* name =
            dwfl_module_info(mod, nullptr, &start, &end, nullptr, nullptr, &mainfile, &debugfile);
        // Ask for the files so that the names above are filled in.
        Dwarf_Addr bias = 0;
        Elf* elf = dwfl_module_getelf(mod, &bias);
        Dwarf_Addr dbias = 0;
        dwfl_module_getdwarf(mod, &dbias);
        name = dwfl_module_info(mod, nullptr, &start, &end, nullptr, nullptr, &mainfile, &debugfile);
        out->base = start;
        out->size = end - start;
        out->path = mainfile ? mainfile : (name ? name : "");
        const char* slash = strrchr(out->path.c_str(), '/');
        out->name = slash ? slash + 1 : out->path;
        out->symbolFile = debugfile ? debugfile : "";
        out->buildId = ModuleBuildId(mod);
        out->sections.clear();
        if (!elf) return;
        Elf_Scn* scn = nullptr;
        while ((scn = elf_nextscn(elf, scn)) != nullptr) {
            GElf_Shdr shdr;
            if (!gelf_getshdr(scn, &shdr) || !(shdr.sh_flags & SHF_ALLOC) || shdr.sh_size == 0) continue;
            CrashSection s;
            s.index = static_cast<int>(elf_ndxscn(scn));
            s.start = shdr.sh_addr + bias;
            s.size = shdr.sh_size;
            out->sections.push_back(s);
        }
    }

    static int OnModule(Dwfl_Module* mod, void**, const char*, Dwarf_Addr, void* arg) {
        CrashModule m;
        Describe(mod, &m);
        static_cast<std::vector<CrashModule>*>(arg)->push_back(std::move(m));
        return DWARF_CB_OK;
    }

    static int OnFrame(Dwfl_Frame* frame, void* arg) {
        WalkState* state = static_cast<WalkState*>(arg);
        Dwarf_Addr pc = 0;
        bool activation = false;
        if (!dwfl_frame_pc(frame, &pc, &activation)) return DWARF_CB_ABORT;
        state->frames->push_back(CrashFrame{pc, activation});
        if (static_cast<int>(state->frames->size()) >= state->max) {
            state->full = true;
            return DWARF_CB_ABORT;
        }
        return DWARF_CB_OK;
    }

    static pid_t NextThread(Dwfl*, void* arg, void** threadArg) {
        CLibdwSymbols* self = static_cast<CLibdwSymbols*>(arg);
        if (*threadArg) return 0;
        *threadArg = self;
        return self->m_in.tid;
    }

    static bool GetThread(Dwfl*, pid_t tid, void* arg, void** threadArg) {
        CLibdwSymbols* self = static_cast<CLibdwSymbols*>(arg);
        if (tid != self->m_in.tid) return false;
        *threadArg = self;
        return true;
    }

    bool ReadByte(uint64_t addr, uint8_t* out) const {
        for (const CrashPage* p : m_pages) {
            if (addr >= p->address && addr - p->address < p->bytes.size()) {
                *out = p->bytes[addr - p->address];
                return true;
            }
        }
        return false;
    }

    static bool MemoryRead(Dwfl*, Dwarf_Addr addr, Dwarf_Word* result, void* arg) {
        const CLibdwSymbols* self = static_cast<const CLibdwSymbols*>(arg);
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) {
            uint8_t b = 0;
            if (!self->ReadByte(addr + i, &b)) return false;
            v |= static_cast<uint64_t>(b) << (8 * i);
        }
        *result = v;
        return true;
    }

    static bool SetInitialRegisters(Dwfl_Thread* thread, void* arg) {
        const CLibdwSymbols* self = static_cast<const CLibdwSymbols*>(arg);
        Dwarf_Word regs[17];
        for (int i = 0; i < 17; ++i) regs[i] = self->m_in.regs[i];
        return dwfl_thread_state_registers(thread, 0, 17, regs);
    }

    static int FindDebuginfo(Dwfl_Module* mod, void** userdata, const char* modname, Dwarf_Addr base,
                             const char* file_name, const char* debuglink_file, GElf_Word debuglink_crc,
                             char** debuginfo_file_name) {
        CLibdwSymbols* self = g_current;
        if (self && !self->m_in.restoredDebug.empty()) {
            std::string want = ModuleBuildId(mod);
            if (!want.empty() && ElfBuildId(self->m_in.restoredDebug) == want) {
                int fd = open(self->m_in.restoredDebug.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) {
                    *debuginfo_file_name = strdup(self->m_in.restoredDebug.c_str());
                    return fd;
                }
            }
        }
        return dwfl_standard_find_debuginfo(mod, userdata, modname, base, file_name, debuglink_file,
                                            debuglink_crc, debuginfo_file_name);
    }

    CrashSymbolsInput m_in;
    std::vector<const CrashPage*> m_pages;
    Dwfl_Callbacks m_callbacks{};
    Dwfl_Thread_Callbacks m_threadCallbacks{};
    Dwfl* m_dwfl = nullptr;
    bool m_bAttached = false;
    int m_nError = 0;
};

}  // namespace

std::unique_ptr<ICrashSymbols> OpenCrashSymbols(const CrashSymbolsInput& in) {
    elf_version(EV_CURRENT);
    auto symbols = std::make_unique<CLibdwSymbols>(in);
    if (!symbols->Open()) return nullptr;
    return symbols;
}

std::string ElfBuildId(const std::string& path) {
    elf_version(EV_CURRENT);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    std::string id = elf ? ElfBuildIdOf(elf) : std::string();
    if (elf) elf_end(elf);
    close(fd);
    return id;
}

}  // namespace plat
