// Packed files: the packer and the reader.
#include "kxLib/kxPack.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "kxLib/kxFile.h"
#include "kxLib/kxTea.h"
#include "plat/file.h"
#include "plat/random.h"

namespace {

constexpr int kRecordHead = 12;  // random, tag, content length

void StoreLe32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t LoadLe32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A record buffer of kRecordHead + n bytes with its head filled in; the
// content goes after it.
bool StartRecord(CKxMemBuffer& rec, int n, uint32_t nRandom) {
    if (n < 0 || n > KX_PACK_MAX_CONTENT) return false;
    if (!rec.SetSize(kRecordHead + n)) return false;
    unsigned char* p = rec.GetData();
    StoreLe32(p, nRandom);
    StoreLe32(p + 4, kx::kPackedFileTag);
    StoreLe32(p + 8, static_cast<uint32_t>(n));
    return true;
}

// Compresses the record with its CRC and enciphers the head.
bool SealRecord(CKxMemBuffer& rec, const char* pszKey) {
    if (!rec.Compress(1)) return false;
    TeaDecryptBuffer(rec.GetData(), std::min(rec.GetSize(), kx::kPackedFileHeadBytes), pszKey, 1);
    rec.Rewind();
    return true;
}

// Reads the pack in work, whose head it deciphers in place.
int UnpackInPlace(CKxMemBuffer& work, CKxMemBuffer& content, const char* pszKey) {
    TeaEncryptBuffer(work.GetData(), std::min(work.GetSize(), kx::kPackedFileHeadBytes), pszKey, 1);
    CKxMemBuffer plain;
    if (!work.Decompress(1, &plain)) return 0;
    const int n = plain.GetSize() - kRecordHead;
    if (n < 0) return 0;
    const unsigned char* p = plain.GetData();
    if (LoadLe32(p + 4) != kx::kPackedFileTag || LoadLe32(p + 8) != static_cast<uint32_t>(n)) return 0;
    if (!content.SetSize(n)) return 0;
    if (n > 0) memcpy(content.GetData(), p + kRecordHead, static_cast<size_t>(n));
    content.Rewind();
    return 1;
}

uint32_t RandomWord() {
    uint32_t r = 0;
    if (plat::RandomBytes(&r, sizeof r) != 0)
        r = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return r;
}

std::string Utf8(const CKxStringW& s) {
    return KxWideToUtf8(s.c_str()).c_str();
}

}  // namespace

int PackBuffer(const void* pContent, int n, uint32_t nRandom, CKxMemBuffer& out, const char* pszKey) {
    if (!StartRecord(out, n, nRandom) || (n > 0 && !pContent)) {
        out.Free();
        return 0;
    }
    if (n > 0) memcpy(out.GetData() + kRecordHead, pContent, static_cast<size_t>(n));
    if (!SealRecord(out, pszKey)) {
        out.Free();
        return 0;
    }
    return 1;
}

int UnpackBuffer(const CKxMemBuffer& packed, CKxMemBuffer& content, const char* pszKey) {
    CKxMemBuffer work;
    if (packed.GetSize() <= 0 || !work.SetSize(packed.GetSize())) return 0;
    memcpy(work.GetData(), packed.GetData(), static_cast<size_t>(packed.GetSize()));
    return UnpackInPlace(work, content, pszKey);
}

int ReadPackedFile(const CKxStringW& path, CKxMemBuffer& content, const char* pszKey) {
    CKxMemBuffer work;
    if (!ReadFileToBuffer(path, work, CKxMemBuffer::MAX_UNPACKED_SIZE) || work.GetSize() <= 0) return 0;
    return UnpackInPlace(work, content, pszKey);
}

int PackFile(const CKxStringW& input, const CKxStringW& output) {
    CKxMemBuffer rec;
    {
        CKxFile in;
        if (!in.OpenRead(input)) return 0;
        const int64_t size = in.GetSize();
        // No reader takes a larger record; a short read would pack part of
        // the file as if it were all of it.
        if (size > KX_PACK_MAX_CONTENT) return 0;
        const int n = static_cast<int>(size);
        if (!StartRecord(rec, n, RandomWord())) return 0;
        if (n > 0 && in.Read(rec.GetData() + kRecordHead, n) != n) return 0;
    }
    if (!SealRecord(rec, kx::kPackedFileKey)) return 0;

    // The whole pack goes to a temporary file that then replaces the output,
    // so a full disk leaves the older output, not a truncated pack.
    const CKxStringW tmp = output + u".tmp";
    const std::string tmp8 = Utf8(tmp);
    bool ok;
    {
        CKxFile out;
        ok = out.Create(tmp) && out.Write(rec.GetData(), rec.GetSize()) == rec.GetSize();
    }
    ok = ok && plat::RenamePath(tmp8.c_str(), Utf8(output).c_str()) == 0;
    if (!ok) plat::RemoveFile(tmp8.c_str());
    return ok ? 1 : 0;
}
