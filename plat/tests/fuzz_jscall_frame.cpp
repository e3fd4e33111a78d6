// libFuzzer target for the JsCall wire decoders.
//
// Input: one mode byte (bit 1: answer frames, else call frames), then a byte
// stream decoded frame after frame as the view's reader does. Checked: a
// decoder never takes more than it was given, a decoded frame encodes back
// to the bytes it was read from, and ValidUtf8 output is its own fixed point.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "plat/linux/gui/jscall_wire.h"

using namespace plat::jscall;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool answers = data[0] & 1;
    const unsigned char* p = data + 1;
    size_t left = size - 1;
    while (left > 0) {
        size_t used = 0;
        std::string again;
        Decode d;
        if (answers) {
            Answer a;
            d = DecodeAnswer(p, left, &a, &used);
            if (d == Decode::kDone) {
                EncodeAnswer(a, &again);
                const std::string fixed = ValidUtf8(a.s);
                if (ValidUtf8(fixed) != fixed) std::abort();
            }
        } else {
            std::vector<Arg> args;
            d = DecodeCall(p, left, &args, &used);
            if (d == Decode::kDone && (!EncodeCall(args, &again))) std::abort();
        }
        if (d != Decode::kDone) break;
        if (used > left || again != std::string(reinterpret_cast<const char*>(p), used)) std::abort();
        p += used;
        left -= used;
    }
    return 0;
}
