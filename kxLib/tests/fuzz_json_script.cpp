// libFuzzer target for JsonToScript. Checked on every input it accepts: the
// output is printable ASCII, one strict JSON value to JsonCpp, and written
// again unchanged (the form is stable).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "kxLib/kxJson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string out;
    if (!JsonToScript(reinterpret_cast<const char*>(data), size, &out)) return 0;
    for (unsigned char c : out)
        if (c < 0x20 || c > 0x7E) std::abort();
    static Json::CharReaderBuilder* b = [] {
        auto* r = new Json::CharReaderBuilder;
        Json::CharReaderBuilder::strictMode(&r->settings_);
        (*r)["strictRoot"] = false;
        (*r)["rejectDupKeys"] = false;  // two names may be one after invalid bytes became U+FFFD
        (*r)["stackLimit"] = 1024;
        return r;
    }();
    std::unique_ptr<Json::CharReader> reader(b->newCharReader());
    Json::Value v;
    std::string err;
    if (!reader->parse(out.data(), out.data() + out.size(), &v, &err)) std::abort();
    std::string again;
    if (!JsonToScript(out.data(), out.size(), &again) || again != out) std::abort();
    return 0;
}
