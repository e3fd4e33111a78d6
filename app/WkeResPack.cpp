// The page's resource pack and the mapping of the site's requests to it.
#include "app/WkeResPack.h"

#include <cctype>
#include <cstring>

#include "kxLib/kxConstants.h"
#include "kxLib/kxFile.h"
#include "kxLib/kxIni.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxTea.h"
#include "plat/paths.h"
#include "service/ClientConstants.h"
#include "service/Settings.h"

namespace {

uint32_t GetU32(const unsigned char* p) {
    // Joins single bytes, so p needs no alignment (fields follow names of any length) and the
    // host's byte order does not matter: 01 02 00 00 gives 513.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void LogPackFailure(const CKxStringW& path, const std::string& why) {
    CKxStringA line;
    line.Format("resource pack %s: %s", CKxStringA(path.c_str()).c_str(), why.c_str());
    KXLOG("%s", line.c_str());
    WriteLogFileA(line.c_str());
}

}  // namespace

// Keeps the reason for GetError and returns 0, so a loader can fail in one statement; the loaded
// pack is not touched.
int CWkeResPack::Fail(const char* pszWhy) {
    m_strError = pszWhy;
    return 0;
}

int CWkeResPack::Load(const CKxStringW& path) {
    CKxMemBuffer file;
    if (!ReadFileToBuffer(path, file, MAX_FILE_SIZE))
        return Fail("cannot be read (missing, unreadable or over 256 MiB)");
    return LoadPacked(file);
}

int CWkeResPack::LoadBuffer(const void* pData, size_t nLen) {
    // Checked before the casts to int below: the limit, 268435456, still fits one.
    if (nLen > size_t(MAX_FILE_SIZE)) return Fail("over 256 MiB");
    CKxMemBuffer packed;
    if (nLen > 0) {
        if (!packed.Alloc(int(nLen))) return Fail("out of memory");
        std::memcpy(packed.GetData(), pData, nLen);
    }
    return LoadPacked(packed);
}

int CWkeResPack::LoadPacked(CKxMemBuffer& packed) {
    // Deciphers in place, so the packed bytes are changed; LoadBuffer therefore works on a copy of
    // the caller's data.
    TeaEncryptBuffer(packed.GetData(), packed.GetSize(), kx::kPackedFileKey, 1);
    CKxMemBuffer plain;
    if (!packed.Decompress(0, &plain)) return Fail("does not unpack");
    return LoadPlain(plain.GetData(), size_t(plain.GetSize()));
}

int CWkeResPack::LoadPlain(const void* pData, size_t nLen) {
    const auto* p = static_cast<const unsigned char*>(pData);
    std::map<std::string, Entry, std::less<>> index;
    uint32_t nDataStart = 0;
    // The index is built in a local map, so a pack refused halfway leaves the members describing
    // the old one.
    if (const char* pszWhy = ParseIndex(p, nLen, &index, &nDataStart)) return Fail(pszWhy);
    // Swap the new pack in only now that all of it is sound.
    m_data.assign(p, p + nLen);
    m_mapIndex.swap(index);
    m_nDataStart = nDataStart;
    m_strError.clear();
    return 1;
}

// Walks the entries once with 64-bit positions and checks each range before reading it. An error
// may leave *pIndex partly filled, so the caller must then discard it.
const char* CWkeResPack::ParseIndex(const unsigned char* p, size_t nLen, Index* pIndex,
                                    uint32_t* pnDataStart) {
    if (nLen < 12) return "shorter than its 12-byte head";
    if (GetU32(p) != kx::kResPackSignature) return "wrong signature";
    // Summed in 64 bits: a stored size of 0xFFFFFFFF gives 4294967303 and is refused, where 32
    // bits would wrap to 7.
    const uint64_t nIndexEnd = uint64_t(GetU32(p + 4)) + 8;
    // The index must at least cover the 12-byte head, so a stored size below 4 is refused; exactly
    // 4 gives a valid pack without entries.
    if (nIndexEnd < 12 || nIndexEnd > nLen) return "index size outside the data";
    const uint64_t nFiles = nLen - nIndexEnd;
    uint64_t pos = 12;
    while (pos < nIndexEnd) {
        // Every field of an entry must end inside the index.
        if (pos + 2 > nIndexEnd) return "entry runs past the index";
        uint64_t nName = uint64_t(p[pos]) | uint64_t(p[pos + 1]) << 8;
        pos += 2;
        if (nName == 0xFFFF) {
            if (pos + 4 > nIndexEnd) return "entry runs past the index";
            nName = GetU32(p + pos);
            pos += 4;
        }
        // The 8 covers the offset and length behind the name, so the reads after this check need
        // none of their own.
        if (pos + nName + 8 > nIndexEnd) return "entry runs past the index";
        std::string name(reinterpret_cast<const char*>(p + pos), size_t(nName));
        pos += nName;
        const Entry e{GetU32(p + pos), GetU32(p + pos + 4)};
        pos += 8;
        // Offsets count from the end of the index. With 15 bytes of file data, offset 10 and
        // length 5 just fit; length 6 is refused. The 64-bit sum cannot wrap.
        if (uint64_t(e.nOffset) + e.nLength > nFiles) return "file runs past the data";
        (*pIndex)[std::move(name)] = e;
    }
    *pnDataStart = uint32_t(nIndexEnd);
    return nullptr;
}

// The pointer handed out leads into m_data, so it holds only until the next successful load or the
// end of the pack. On 0 the outputs are left unset.
int CWkeResPack::Find(const char* pszName, const unsigned char** ppData, uint32_t* pnLen) const {
    std::string name = pszName ? pszName : "";
    auto it = m_mapIndex.find(name);
    if (it == m_mapIndex.end()) {
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        it = m_mapIndex.find(name);
        if (it == m_mapIndex.end()) {
            // The name is already lower-cased here: "Index.html" is tried as "index.html" and then
            // as "\index.html".
            if (!name.empty() && name[0] == '\\')
                name.erase(0, 1);
            else
                name.insert(0, 1, '\\');
            it = m_mapIndex.find(name);
        }
    }
    if (it == m_mapIndex.end()) return 0;
    *ppData = m_data.data() + m_nDataStart + it->second.nOffset;
    *pnLen = it->second.nLength;
    return 1;
}

std::vector<std::string> CWkeResPack::GetNames() const {
    std::vector<std::string> names;
    for (const auto& [name, e] : m_mapIndex) names.push_back(name);
    return names;
}

std::string PageOrigin(std::string_view host) {
    return "https://" + std::string(host);
}

std::string GetPageHost() {
    std::string host = plat::GetEnv("VELMIO_PAGE_HOST");
    return host.empty() ? std::string(kx::kPageHost) : host;
}

std::optional<PageResource> ResolvePageRequest(std::string_view url, std::string_view origin) {
    if (url.substr(0, origin.size()) != origin) return std::nullopt;
    std::string_view rest = url.substr(origin.size());
    // The origin must end at the host: "https://host.other/" is another site.
    if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return std::nullopt;
    // Without a "?" find gives npos and substr keeps the whole text. The start address's "/?#/"
    // becomes "/" here and ends as "\index.html"; "/a.js#x?y" becomes "/a.js#x" and then "/a.js".
    rest = rest.substr(0, rest.find('?'));
    rest = rest.substr(0, rest.find('#'));
    std::string path(rest);
    if (path.empty() || path == "/") path = "/index.html";
    for (char& c : path)
        if (c == '/') c = '\\';
    // The last dot may sit in a folder name: "\v1.2\page" gives the ending "2\page", which matches
    // no type and stays text/html.
    const size_t dot = path.rfind('.');
    const std::string_view ext =
        dot == std::string::npos ? std::string_view() : std::string_view(path).substr(dot + 1);
    static const struct {
        const char* ext;
        const char* mime;
    } kTypes[] = {
        {"htm", "text/html"},     {"html", "text/html"},
        {"css", "text/css"},      {"js", "application/javascript"},
        {"svg", "image/svg+xml"}, {"png", "image/png"},
        {"jpg", "image/jpg"},     {"jpeg", "image/jpg"},
        {"gif", "image/gif"},
    };
    const char* mime = "text/html";
    for (const auto& t : kTypes)
        if (ext == t.ext) mime = t.mime;
    // ext is a view into path, so path may be moved only now that the type is chosen; mime points
    // to a string literal and outlives the call.
    return PageResource{std::move(path), mime};
}

CKxStringW LoadViewPack(CWkeResPack& pack, const CKxStringW& iniPath, const CKxStringW& exeDir) {
    CKxStringW builtin = exeDir;
    builtin += u"velmio.res";
    CKxStringW path = builtin;
    const CKxStringW ver = ReadIniString(u"F", u"RESURCE_VERSION", u"", iniPath);
    // A missing path entry defaults to the built-in pack, so path then equals builtin and a
    // failure is not tried twice below.
    if (IsPackVersionNewer(ver, CKxStringW(kx::kClientVersionW)))
        path = ReadIniString(u"F", u"RESURCE", builtin.c_str(), iniPath);
    if (pack.Load(path)) return path;
    LogPackFailure(path, pack.GetError());
    if (path != builtin) {
        if (pack.Load(builtin)) return builtin;
        LogPackFailure(builtin, pack.GetError());
    }
    return CKxStringW();
}
