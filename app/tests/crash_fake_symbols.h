// Symbols of a made-up process for the crash report's tests: modules with
// sections, a walk of given frames, and names and lines by address.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "plat/symbolize.h"

inline plat::CrashModule FakeModule(const std::string& path, uint64_t base, uint64_t size,
                                    std::vector<plat::CrashSection> sections) {
    plat::CrashModule m;
    m.base = base;
    m.size = size;
    m.path = path;
    m.name = path.substr(path.rfind('/') + 1);
    m.sections = std::move(sections);
    return m;
}

class CFakeSymbols : public plat::ICrashSymbols {
public:
    std::vector<plat::CrashModule> modules;
    std::vector<plat::CrashFrame> frames;
    std::map<uint64_t, std::string> names;
    std::map<uint64_t, std::pair<std::string, int>> lines;
    int walkError = 0;
    int error = 0;
    bool bIgnoreMax = false;
    int nMaxAsked = -1;

    int Walk(int max, std::vector<plat::CrashFrame>* out) override {
        nMaxAsked = max;
        *out = frames;
        if (!bIgnoreMax && out->size() > static_cast<size_t>(max)) out->resize(static_cast<size_t>(max));
        return walkError;
    }
    bool Symbol(uint64_t pc, std::string* name) override {
        auto it = names.find(pc);
        if (it == names.end()) return false;
        *name = it->second;
        return true;
    }
    bool Line(uint64_t pc, std::string* file, int* line) override {
        auto it = lines.find(pc);
        if (it == lines.end()) return false;
        *file = it->second.first;
        *line = it->second.second;
        return true;
    }
    bool ModuleOf(uint64_t addr, plat::CrashModule* out) override {
        for (const plat::CrashModule& m : modules) {
            if (addr >= m.base && addr - m.base < m.size) {
                *out = m;
                return true;
            }
        }
        return false;
    }
    std::vector<plat::CrashModule> Modules() override { return modules; }
    int LastError() override { return error; }
    std::string ErrorText(int) override { return "fake"; }
};
