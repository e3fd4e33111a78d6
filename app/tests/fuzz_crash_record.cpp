// libFuzzer target for the crash record reader and the report built over it.
//
// Input: the bytes of a header (its type and magic set right, the rest as
// given), then messages, each a u16 little-endian length and its bytes.
// Checked on every input: a taken record keeps every page aligned, inside
// the window above RSP's page and at most 64 of them, and maps within their
// cap; the report over it (fake symbols whose frames come from the header)
// is built without a fault.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/CrashReport.h"
#include "app/tests/crash_fake_symbols.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> msgs;
    if (size >= sizeof(plat::CrashHeader)) {
        plat::CrashHeader h;
        memcpy(&h, data, sizeof h);
        h.type = plat::kCrashMsgHeader;
        h.magic = plat::kCrashRecordMagic;
        msgs.emplace_back(reinterpret_cast<const char*>(&h), sizeof h);
        data += sizeof h;
        size -= sizeof h;
    }
    while (size >= 2) {
        size_t n = data[0] | (static_cast<size_t>(data[1]) << 8);
        data += 2;
        size -= 2;
        if (n > size) n = size;
        msgs.emplace_back(reinterpret_cast<const char*>(data), n);
        data += n;
        size -= n;
    }
    size_t next = 0;
    CCrashRecord record;
    int rc = ReadCrashRecord(
        [&](uint8_t* buf, size_t cap) -> long {
            if (next == msgs.size()) return 0;
            const std::string& m = msgs[next++];
            memcpy(buf, m.data(), m.size() < cap ? m.size() : cap);
            return static_cast<long>(m.size());
        },
        &record);
    if (rc < 0) return 0;
    if (rc == 1 && !record.bEnded) std::abort();
    if (record.strMaps.size() > plat::kCrashMapsMax || record.vtPages.size() > plat::kCrashStackPages)
        std::abort();
    const uint64_t start = record.header.gregs[plat::kRegRsp] & ~uint64_t{4095};
    for (const plat::CrashPage& p : record.vtPages) {
        if ((p.address & 4095) || p.address < start || p.address - start >= plat::kCrashStackWindow ||
            p.bytes.size() != plat::kCrashPageSize)
            std::abort();
    }
    CFakeSymbols symbols;
    const uint64_t rip = record.header.gregs[plat::kRegRip];
    symbols.modules.push_back(
        FakeModule("/fuzz/velmio", rip & ~uint64_t{0xFFFF}, 0x20000, {{14, rip & ~uint64_t{0xFFF}, 0x1000}}));
    for (int i = 0; i < plat::kCrashRegCount; ++i) symbols.frames.push_back({record.header.gregs[i], i == 0});
    symbols.names[rip] = std::string(record.header.folder);
    CKxStringA text = BuildCrashReport(record, &symbols);
    if (text.GetLength() == 0) std::abort();
    return 0;
}
