// libFuzzer target for CKxMemList, the queue the protocol connection cuts VPN
// frames from: a run of operations read from the input, checked after each
// against a plain byte queue.
//
// Input: the spare count, then operations, each a byte and its arguments:
//   op % 4 == 0  add a buffer: size, read position, bytes (taken from the
//                input, zero when it runs out); from NewMem when op & 4
//   op % 4 == 1  peek n bytes          op % 4 == 2  take n bytes
//   op % 4 == 3  clear
// Sizes and counts are one byte, times 64 when op & 0x80.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "kxLib/kxMemList.h"
#include "kxLib/kxMemPool.h"

namespace {

struct Input {
    const uint8_t* p;
    size_t n;
    size_t at = 0;
    bool More() const { return at < n; }
    uint8_t Byte() { return at < n ? p[at++] : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 16)) return 0;
    Input in{data, size};
    const int nSpare = in.Byte() % 5;
    std::deque<uint8_t> model;
    {
        CKxMemList list(nullptr, nullptr, nSpare);
        std::vector<uint8_t> out;
        while (in.More()) {
            const uint8_t op = in.Byte();
            const int scale = op & 0x80 ? 64 : 1;
            switch (op % 4) {
                case 0: {
                    const int n = in.Byte() * scale;
                    const int pos = n ? in.Byte() * scale % (n + 1) : 0;
                    CKxMemBuffer* mem = op & 4 ? list.NewMem(n) : CKxMemPool::NewMem(n);
                    if (mem->GetSize() != n) __builtin_trap();
                    for (int i = 0; i < n; ++i) mem->GetData()[i] = in.Byte();
                    mem->Seek(pos, KX_SEEK_BEGIN);
                    model.insert(model.end(), mem->GetData() + pos, mem->GetData() + n);
                    list.AddMem(mem);
                    break;
                }
                case 1:
                case 2: {
                    const int n = in.Byte() * scale;
                    const bool bRemove = op % 4 == 2;
                    out.assign(static_cast<size_t>(n) + 1, 0xEE);
                    const int got = list.GetData(out.data(), n, bRemove);
                    const int want = n < static_cast<int>(model.size()) ? n : static_cast<int>(model.size());
                    if (got != want || out[static_cast<size_t>(n)] != 0xEE) __builtin_trap();
                    for (int i = 0; i < got; ++i) {
                        if (out[static_cast<size_t>(i)] != model[static_cast<size_t>(i)]) __builtin_trap();
                    }
                    if (bRemove) model.erase(model.begin(), model.begin() + got);
                    break;
                }
                default:
                    list.Clear();
                    model.clear();
                    break;
            }
            if (list.GetSize() != model.size() || list.GetSpareCount() > nSpare) __builtin_trap();
        }
    }
    return 0;
}
