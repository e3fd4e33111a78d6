// libFuzzer target: any bytes as a connect request. Nothing may throw, crash
// or read past the data; every document member converts to text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kxLib/kxJson.h"
#include "tunnel/VpnMain.h"

namespace {

// Does nothing; names never resolve, so the fuzzer sends no DNS queries.
class CFuzzHost : public IVpnHost {
public:
    void SetRunStage(int32_t) override {}
    CQelTun* TakeDevice(bool) override { return nullptr; }
    void LoadDomainLists() override {}
    void PinDirect(uint32_t) override {}
    uint32_t ResolveHost(const char* host) override {
        unsigned a, b, c, d;
        char tail;
        if (std::sscanf(host, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return 0;
        return (a & 0xFF) | (b & 0xFF) << 8 | (c & 0xFF) << 16 | (d & 0xFFu) << 24;
    }
    void ResetConnectData() override {}
    void StartLogin() override {}
    void DisConnect(int32_t) override {}
    void WriteErrorLog(const CKxStringW&) override {}
    void QuitLoop() override {}
};

}  // namespace

// The JSON library is built without frame pointers, so the sanitizer's quick
// unwinder walks stray values out of its frames: nearly every allocation made
// inside it records a stack trace never seen before, and the sanitizer's store
// of traces (which is never emptied) grows with every nested input until a
// long run passes libFuzzer's 2 GB limit. Two frames per allocation keep that
// store bounded. Run a crashing input again with
// ASAN_OPTIONS=malloc_context_size=30 for the whole allocation and free stacks.
extern "C" const char* __asan_default_options() {
    return "malloc_context_size=2";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The command's data need not end with a NUL; the length bounds it.
    std::string bytes(reinterpret_cast<const char*>(data), size);
    CFuzzHost host;
    CVpnMain main(&host);
    main.BeginConnect(bytes.data(), static_cast<int32_t>(size));
    main.GetCurConnectNode(0);
    main.GetCurConnectNode(1);

    CJsonDoc doc;
    std::string text(bytes.c_str());
    if (doc.Parse(text.c_str()) && doc.GetRoot().isObject()) {
        for (const std::string& name : doc.GetRoot().getMemberNames()) doc.GetString(name.c_str());
    }
    return 0;
}
