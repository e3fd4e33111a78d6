// libFuzzer target for the commands that become page scripts (119, 120,
// 125, 127-131, 134-137). Input: one byte choosing the command, then its
// payload. Checked on every input: each script that runs is one of the
// fixed forms, and the text placed in it is one JSON value that is written
// again unchanged (so it holds no code of its own).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/ProcJs.h"
#include "kxLib/kxJson.h"

namespace {

// Collects the scripts that page commands run and compares each with the form allowed for its
// command. Setup installs a hook that appends to g_scripts; the entry point empties that list,
// hands one payload to CProcJs and passes what was collected to Fixed. The hook and the registered
// callbacks stay in place from one input to the next.
std::vector<std::string> g_scripts;

void Setup() {
    CProcJs::Env env;
    env.runJs = [](const std::string& s) { g_scripts.push_back(s); };
    CProcJs::SetEnv(std::move(env));
    // Both requests name window.cb, the function Fixed expects around the answers of 119 and 120;
    // the second one has no apiName.
    CProcJs::OnSendDataToServer("{\"apiName\":\"a\",\"callbackFn\":\"window.cb\"}");
    CProcJs::OnSendDataToServer("{\"callbackFn\":\"window.cb\",\"x\":1}");
}

// s is before + one stable JSON value + after.
bool Wraps(const std::string& s, const std::string& before, const std::string& after) {
    // The length check comes first so that the two ends cannot overlap and the subtraction below
    // cannot wrap: "window.cb(" and ");" need at least 12 characters.
    if (s.size() < before.size() + after.size() || s.compare(0, before.size(), before) != 0 ||
        s.compare(s.size() - after.size(), after.size(), after) != 0)
        return false;
    const std::string v = s.substr(before.size(), s.size() - before.size() - after.size());
    std::string again;
    return JsonToScript(v.data(), v.size(), &again) && again == v;
}

bool Fixed(int nCmd, const std::string& s) {
    int a = 0, b = 0;
    char buf[160];
    switch (nCmd) {
        case 119:
        case 120:
            return Wraps(s, "window.cb(", ");");
        case 125:
            return s == "window.OnConnectDisconnect()";
        case 127:
            return s == "window.linkSuccess();" || s == "window.linkFailure();";
        case 128:
            if (std::sscanf(s.c_str(), " if (window.node_delay) { window.node_delay(\"%d,%d\") }", &a, &b) !=
                2)
                return false;
            // sscanf alone is too lenient: it ignores what follows the last number and reads "+5"
            // or "05" as 5. Printing the numbers again and comparing the whole text catches both.
            std::snprintf(buf, sizeof buf, " if (window.node_delay) { window.node_delay(\"%d,%d\") }", a, b);
            return s == buf;
        case 129:
            return Wraps(s, "window.ShaFileStatus(", ")");
        case 130:
            if (std::sscanf(s.c_str(), "if(window.node_db_status){ window.node_db_status(%d) }", &a) != 1)
                return false;
            std::snprintf(buf, sizeof buf, "if(window.node_db_status){ window.node_db_status(%d) }", a);
            return s == buf;
        case 131:
            return Wraps(s, "if(window.showDownUp){ window.showDownUp(", ") }");
        case 134:
            return Wraps(s, "window.OnHttpDown(", ")");
        case 135:
            return s == "window.OnTunOpenError()";
        case 136:
            return Wraps(s, "window.OnCurrentConnectNode(", ")");
        case 137:
            return s == "window.OnNetworkChang()";
    }
    // A command without a case may run no script, so a new entry in kCmds needs its case here as
    // well.
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = (Setup(), true);
    (void)once;
    if (size < 1) return 0;
    static const int kCmds[] = {119, 120, 125, 127, 128, 129, 130, 131, 134, 135, 136, 137};
    // The byte wraps around the 12 entries: 13 picks index 1, command 120.
    const int nCmd = kCmds[data[0] % (sizeof kCmds / sizeof kCmds[0])];
    const int n = int(size - 1);
    // A heap block of exactly n bytes lets ASan report a read even one byte past the payload. An
    // empty payload goes in as a null pointer.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n ? size_t(n) : 1]);
    if (n) memcpy(exact.get(), data + 1, size_t(n));
    const void* p = n ? exact.get() : nullptr;
    g_scripts.clear();
    switch (nCmd) {
        case 119:
            CProcJs::OnDbAnswer(p, n);
            break;
        case 120:
            CProcJs::OnRecvFromServerBuf(p, n);
            break;
        case 127:
            CProcJs::OnLinkStatus(p, n);
            break;
        case 128:
            CProcJs::OnNodeDelay(p, n);
            break;
        case 130:
            CProcJs::OnNodeBbStatu(p, n);
            break;
        default:
            CProcJs::OnPageCommand(nCmd, p, n);
    }
    // No script at all is a valid result; a second one is not.
    if (g_scripts.size() > 1) std::abort();
    for (const std::string& s : g_scripts)
        if (!Fixed(nCmd, s)) std::abort();
    return 0;
}
