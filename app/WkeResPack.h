// CWkeResPack: the page's files, read from the enciphered resource pack, and
// the rule that maps a request of the page's own site to a file and a type.
//
// Pack file: all bytes pass through TeaEncryptBuffer (8 rounds, the packed
// file key); the result is a compressed buffer without CRC (u32 unpacked
// size | LZ4 block). The unpacked data, little-endian:
//   0        u32 signature kx::kResPackSignature
//   4        u32 A: the index ends and the file data begins at A + 8
//   8        u32 not used
//   12       entries up to A + 8, each: byte-buffer name (u16 L, or u16
//            0xFFFF and u32 L, then L bytes), u32 offset, u32 length
//   A + 8    the file data: entry e is at A + 8 + offset(e), length(e) bytes
// Names are the site's paths with "\" as separator; a later entry of a name
// replaces an earlier one. A pack whose index or entries reach outside the
// data is refused as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kxLib/kxString.h"

class CKxMemBuffer;

class CWkeResPack {
public:
    // A pack file is read only up to this size.
    static constexpr int64_t MAX_FILE_SIZE = 256 << 20;

    // Reads, deciphers and unpacks the pack at path. 1 on success; 0 when the
    // file cannot be read or is no sound pack, the pack held before then
    // kept as it was.
    int Load(const CKxStringW& path);
    // The same for the bytes of a pack file (copied; the caller's stay).
    int LoadBuffer(const void* pData, size_t nLen);
    // The same for unpacked data (the layout above).
    int LoadPlain(const void* pData, size_t nLen);

    // Looks the name up as stored, then lower-cased, then lower-cased with its
    // leading "\" removed (or one put before it). 1 and the file's bytes, or 0.
    int Find(const char* pszName, const unsigned char** ppData, uint32_t* pnLen) const;

    size_t GetCount() const { return m_mapIndex.size(); }
    // Every stored name, in byte order.
    std::vector<std::string> GetNames() const;
    // Why the last Load failed, for the log.
    const std::string& GetError() const { return m_strError; }

private:
    struct Entry {
        uint32_t nOffset;
        uint32_t nLength;
    };
    using Index = std::map<std::string, Entry, std::less<>>;
    // Null and the index of a sound pack, or why it is not one.
    static const char* ParseIndex(const unsigned char* p, size_t nLen, Index* pIndex, uint32_t* pnDataStart);
    int LoadPacked(CKxMemBuffer& packed);
    int Fail(const char* pszWhy);

    std::vector<unsigned char> m_data;
    Index m_mapIndex;
    uint32_t m_nDataStart = 0;
    std::string m_strError;
};

// The page's origin, "https://" + host.
std::string PageOrigin(std::string_view host);

// The host of the page's site: $VELMIO_PAGE_HOST when set, else kx::kPageHost.
std::string GetPageHost();

// A request of the page's own site: the pack name to look up and its type.
struct PageResource {
    std::string strName;
    const char* pszMime;
};

// Maps an address to the file it asks for, or nothing when it is not of the
// site at origin. The part after the origin is cut at its first "?" and then
// at its first "#"; empty or "/" becomes "/index.html"; every "/" becomes
// "\". The type follows the text after the last "." exactly ("JS" is
// text/html); an unknown or missing one is text/html. An address that only
// begins like the origin ("https://host.other/") is not the site.
std::optional<PageResource> ResolvePageRequest(std::string_view url, std::string_view origin);

// Which pack the view reads: when the stored version text is at least as
// long as the built-in version and greater by character code, the stored
// pack path; else (and when that one fails) the pack beside the executable.
// iniPath is the product folder's config.ini. Every failure is logged with
// its path and reason; failing both, the pack stays empty. Returns the path
// that loaded, or an empty text.
CKxStringW LoadViewPack(CWkeResPack& pack, const CKxStringW& iniPath, const CKxStringW& exeDir);
