// Loading of the built-in lists and the domain lookups.
#include "tunnel/DomainLists.h"

#include <cstring>

#include "kxLib/kxFile.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxSystem.h"
#include "plat/paths.h"

namespace {

constexpr size_t kIndexSize = 36 * 3;
// A replacement list larger than this is not read.
constexpr int64_t kMaxListFile = int64_t{64} << 20;

int BucketIndex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (c >= 'a' && c <= 'z') return 10 + (c - 'a');
    return -1;
}

unsigned Fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// strcmp of the folded name against a stored (lower-case) name.
int CompareName(const char* pszName, const unsigned char* pStored) {
    const auto* a = reinterpret_cast<const unsigned char*>(pszName);
    for (;; ++a, ++pStored) {
        unsigned x = Fold(*a);
        if (x != *pStored) return x < *pStored ? -1 : 1;
        if (!x) return 0;
    }
}

unsigned U16(const unsigned char* p) {
    return p[0] | (p[1] << 8);
}

unsigned U24(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16);
}

}  // namespace

void LoadMemResource(CKxMemBuffer& buffer, int nSelector) {
    buffer.SetSize(0);
    int nId = nSelector == MEM_BLACK_LIST    ? 104
              : nSelector == MEM_WHITE_LIST  ? 105
              : nSelector == MEM_REGION_LIST ? 106
                                             : 0;
    if (!nId) return;

    std::string dir = plat::GetEnv("VELMIO_MEM_DIR");
    if (!dir.empty()) {
        CKxStringW path = AddPathBackslash(KxUtf8ToWide(dir.c_str()), false);
        path += KxUtf8ToWide(std::to_string(nId).c_str());
        if (FileExists(path)) {
            if (!ReadFileToBuffer(path, buffer, kMaxListFile)) {
                KXLOG("list %d: cannot read %s", nId, KxWideToUtf8(path.c_str()).c_str());
                buffer.SetSize(0);
            } else if (nId != 106 && buffer.GetSize() &&
                       !IsDomainListSound(buffer.GetData(), static_cast<size_t>(buffer.GetSize()))) {
                KXLOG("list %d: %s is no sound domain list; left empty", nId,
                      KxWideToUtf8(path.c_str()).c_str());
                buffer.SetSize(0);
            }
            buffer.Rewind();
            return;
        }
    }

    MemResourceBytes bytes = BuiltInMemResource(nId);
    if (!bytes.pData || !bytes.nSize) return;
    if (!buffer.SetSize(static_cast<int>(bytes.nSize))) return;
    std::memcpy(buffer.GetData(), bytes.pData, bytes.nSize);
    buffer.Rewind();
}

int DomainBucketFind(const unsigned char* pList, const char* pszName) {
    if (!pList || !pszName) return 1;
    int k = BucketIndex(static_cast<unsigned char>(pszName[0]));
    if (k < 0) return 1;
    unsigned nOffset = U24(pList + 3 * k);
    if (!nOffset) return 1;
    const unsigned char* pBucket = pList + nOffset;
    unsigned n = U16(pBucket);
    if (!n) return 1;
    auto nameAt = [pBucket](unsigned i) { return pBucket + U16(pBucket + 2 + 2 * i); };

    int c = CompareName(pszName, nameAt(0));
    if (n == 1 || c <= 0) return c == 0 ? 0 : 1;
    c = CompareName(pszName, nameAt(n - 1));
    if (c >= 0) return c == 0 ? 0 : 1;
    unsigned lo = 0, hi = n - 1;
    while (hi - lo > 1) {
        unsigned mid = lo + (hi - lo) / 2;
        if (mid == lo) ++mid;
        c = CompareName(pszName, nameAt(mid));
        if (c == 0) return 0;
        if (c < 0)
            hi = mid;
        else
            lo = mid;
    }
    return 1;
}

int CheckDomainLists(const unsigned char* pBlackList, const unsigned char* pWhiteList, const char* pszName) {
    if (!pszName) return 0;
    const char* candidates[3];
    int n = 0;
    bool bPassed = false;
    for (size_t i = std::strlen(pszName); i-- > 0;) {
        if (pszName[i] != '.') continue;
        // The dot nearest the end is passed over: a last label alone is
        // never tried.
        if (!bPassed) {
            bPassed = true;
            continue;
        }
        candidates[n++] = pszName + i + 1;
        if (n == 3) break;
    }
    if (n < 3) candidates[n++] = pszName;
    for (int i = 0; i < n; ++i)
        if (DomainBucketFind(pWhiteList, candidates[i]) == 0) return 1;
    for (int i = 0; i < n; ++i)
        if (DomainBucketFind(pBlackList, candidates[i]) == 0) return -1;
    return 0;
}

bool IsDomainListSound(const unsigned char* p, size_t n) {
    if (!p || n < kIndexSize) return false;
    for (int k = 0; k < 36; ++k) {
        size_t off = U24(p + 3 * k);
        if (!off) continue;
        if (off < kIndexSize || off + 2 > n) return false;
        size_t count = U16(p + off);
        if (!count || off + 2 + 2 * count > n) return false;
        const unsigned char* prev = nullptr;
        for (size_t i = 0; i < count; ++i) {
            size_t pos = off + U16(p + off + 2 + 2 * i);
            if (pos >= n) return false;
            const unsigned char* name = p + pos;
            const void* end = std::memchr(name, 0, n - pos);
            if (!end) return false;
            if (BucketIndex(name[0]) != k || (name[0] >= 'A' && name[0] <= 'Z')) return false;
            for (const unsigned char* q = name; *q; ++q)
                if (*q >= 'A' && *q <= 'Z') return false;
            if (prev &&
                std::strcmp(reinterpret_cast<const char*>(prev), reinterpret_cast<const char*>(name)) >= 0)
                return false;
            prev = name;
        }
    }
    return true;
}
