// libFuzzer target for the page's server requests. Input: the request text.
// Checked on every input: "Json Err" sends nothing and leaves the callbacks
// as they were; any other answer is the integer 0 with one command 100 whose
// payload is exactly the name twice and then pairs in strictly ascending
// order of their names, none of them "apiName" or "callbackFn", and whose
// name is then in the callback table.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "app/ProcJs.h"

namespace {

struct Sent {
    int32_t nCmd;
    std::string data;
};
std::vector<Sent> g_sent;

bool ReadStr(const std::string& p, size_t* pos, std::string* out) {
    if (p.size() - *pos < 2) return false;
    size_t len = size_t(uint8_t(p[*pos])) | size_t(uint8_t(p[*pos + 1])) << 8;
    *pos += 2;
    if (len == 0xFFFF) {
        if (p.size() - *pos < 4) return false;
        len = 0;
        for (int k = 3; k >= 0; --k) len = len << 8 | uint8_t(p[*pos + size_t(k)]);
        *pos += 4;
        if (len < 0xFFFF) return false;  // the long form only where the short one cannot hold it
    }
    if (p.size() - *pos < len) return false;
    *out = p.substr(*pos, len);
    *pos += len;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        CProcJs::Env env;
        env.sendToMain = [](int32_t nCmd, const void* p, int32_t n) {
            g_sent.push_back({nCmd, std::string(static_cast<const char*>(p), p ? size_t(n) : 0)});
            return 1;
        };
        CProcJs::SetEnv(std::move(env));
        return true;
    }();
    (void)once;
    g_sent.clear();
    const std::map<std::string, std::string> before = CProcJs::Callbacks();
    const plat::JsAnswer a =
        CProcJs::OnSendDataToServer(std::string(reinterpret_cast<const char*>(data), size));
    if (a.type == plat::jscall::kAnswerString) {
        if (a.s != "Json Err" || !g_sent.empty() || CProcJs::Callbacks() != before) std::abort();
        return 0;
    }
    if (a.type != plat::jscall::kAnswerInteger || a.i != 0 || g_sent.size() != 1 || g_sent[0].nCmd != 100)
        std::abort();
    const std::string& p = g_sent[0].data;
    size_t pos = 0;
    std::string api, api2, name, value, last;
    if (!ReadStr(p, &pos, &api) || !ReadStr(p, &pos, &api2) || api != api2) std::abort();
    bool first = true;
    while (pos < p.size()) {
        if (!ReadStr(p, &pos, &name) || !ReadStr(p, &pos, &value)) std::abort();
        if (name == "apiName" || name == "callbackFn" || (!first && !(last < name))) std::abort();
        last = name;
        first = false;
    }
    if (!CProcJs::Callbacks().count(api)) std::abort();
    if (CProcJs::Callbacks().size() > 64) CProcJs::ClearCallbacks();
    return 0;
}
