// Cost of one function-trace scope with tracing off (one flag test) and on
// (an entry formatted and added under the lock, then removed), with the dump
// thread idle.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kxLib/kxDebugStack.h"
#include "kxLib/kxFile.h"

namespace {

// A folder for the switch file and the dump, removed at the end.
struct Files {
    Files() {
        char tmpl[] = "/tmp/velmio-debugstack-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    ~Files() {
        unlink((dir + "/config.ini").c_str());
        unlink((dir + "/debug_function.txt").c_str());
        rmdir(dir.c_str());
    }
    CKxStringW Ini(const char* text) {
        const std::string path = dir + "/config.ini";
        WriteDataToFile(KxUtf8ToWide(path.c_str()), text, static_cast<int>(strlen(text)));
        return KxUtf8ToWide(path.c_str());
    }
    CKxStringW Dump() { return KxUtf8ToWide((dir + "/debug_function.txt").c_str()); }
    std::string dir;
};

void RunScopes(benchmark::State& state, const char* ini) {
    Files files;
    CKxDebugStack stack(files.Ini(ini), files.Dump(), 60000);
    for (auto _ : state) {
        CKxDebugStackScope scope(&stack, "dwError == ERROR_IO_PENDING", -1);
        benchmark::ClobberMemory();
    }
}

}  // namespace

static void BM_DebugScopeOff(benchmark::State& state) {
    RunScopes(state, "[DEBUG]\nFUNCTIONS=0\n");
}
BENCHMARK(BM_DebugScopeOff);

static void BM_DebugScopeOn(benchmark::State& state) {
    RunScopes(state, "[DEBUG]\nFUNCTIONS=3\n");
}
BENCHMARK(BM_DebugScopeOn);

// Off through the process's instance, as code outside tests uses it (its
// switch file beside this program is absent, so tracing is off).
static void BM_DebugScopeOffShared(benchmark::State& state) {
    for (auto _ : state) {
        CKxDebugStackScope scope("dwError == ERROR_IO_PENDING", -1);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DebugScopeOffShared);
