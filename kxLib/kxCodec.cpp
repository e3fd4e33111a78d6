// Percent-encoding, Base64 decoding and SHA-256 (on mbed TLS).
#include "kxLib/kxCodec.h"

#include <array>
#include <cstring>

namespace {

// The 21 characters escaped besides the ranges.
constexpr char kEscapeSet[] = "\"<>%\\^[]`+$,@:;/!#?=&";
constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char16_t kLowerDigits[] = u"0123456789abcdef";

constexpr std::array<bool, 256> MakeEscapeTable() {
    std::array<bool, 256> t{};
    for (int b = 0; b < 256; b++) {
        int s = b < 128 ? b : b - 256;  // the byte as a signed character
        t[b] = s < 33 || s >= 123;
    }
    for (const char* p = kEscapeSet; *p; p++) t[static_cast<unsigned char>(*p)] = true;
    return t;
}
constexpr std::array<bool, 256> kEscape = MakeEscapeTable();

// Alphabet index of each character, 255 for one outside the alphabet.
constexpr std::array<uint8_t, 256> MakeBase64Table() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = 255;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
    return t;
}
constexpr std::array<uint8_t, 256> kBase64 = MakeBase64Table();

template <class Out>
void EncodeInto(const unsigned char* p, size_t n, Out& out) {
    for (size_t i = 0; i < n; i++) {
        unsigned char b = p[i];
        if (kEscape[b]) {
            out += '%';
            out += kUpperDigits[b >> 4];
            out += kUpperDigits[b & 0xF];
        } else {
            out += static_cast<char>(b);
        }
    }
}

}  // namespace

CKxStringA CURLEncode::Encode(const char* p, int n) {
    CKxStringA out;
    if (!p) return out;
    size_t len = n < 0 ? strlen(p) : static_cast<size_t>(n);
    EncodeInto(reinterpret_cast<const unsigned char*>(p), len, out);
    return out;
}

std::string CURLEncode::Encode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    EncodeInto(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
    return out;
}

std::string Base64Encode(const void* pData, size_t n) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const unsigned char* p = static_cast<const unsigned char*>(pData);
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    if (n - i == 1) {
        const uint32_t v = uint32_t(p[i]) << 16;
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (n - i == 2) {
        const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

int Base64Decode(const char* pszText, int nLen, unsigned char* pOut, int nOutCap) {
    if (!pszText || !pOut || nOutCap <= 0) return 0;
    // The end is fixed before anything is written: when decoding in place the
    // bytes written could hold a NUL.
    size_t len;
    if (nLen < 0) {
        len = strlen(pszText);
    } else {
        const void* nul = memchr(pszText, 0, static_cast<size_t>(nLen));
        len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - pszText) : static_cast<size_t>(nLen);
    }
    const auto* in = reinterpret_cast<const unsigned char*>(pszText);
    int written = 0;
    for (size_t pos = 0; pos < len; pos += 4) {
        size_t have = len - pos < 4 ? len - pos : 4;
        if (have < 2) break;  // one character carries no whole byte
        unsigned char ch[4] = {0, 0, 0, 0};
        memcpy(ch, in + pos, have);
        unsigned a = kBase64[ch[0]], b = kBase64[ch[1]];
        unsigned c = have > 2 ? kBase64[ch[2]] : 0, d = have > 3 ? kBase64[ch[3]] : 0;

        pOut[written++] = static_cast<unsigned char>(((a * 4) & 0xFC) | ((b / 16) & 0x03));
        if (have < 3 || ch[2] == '=' || written == nOutCap) break;
        pOut[written++] = static_cast<unsigned char>(((b * 16) & 0xF0) | ((c / 4) & 0x0F));
        if (have < 4 || ch[3] == '=' || written == nOutCap) break;
        pOut[written++] = static_cast<unsigned char>((c * 64) | (d & 0x3F));
        if (written == nOutCap) break;
    }
    return written;
}

void Sha256Init(Sha256Context* pCtx) {
    mbedtls_sha256_init(&pCtx->ctx);
    mbedtls_sha256_starts_ret(&pCtx->ctx, 0);
}

void Sha256Update(Sha256Context* pCtx, const void* pData, size_t n) {
    if (n == 0) return;
    mbedtls_sha256_update_ret(&pCtx->ctx, static_cast<const unsigned char*>(pData), n);
}

void Sha256Final(Sha256Context* pCtx, uint8_t digest[32]) {
    mbedtls_sha256_finish_ret(&pCtx->ctx, digest);
    mbedtls_sha256_free(&pCtx->ctx);
}

CKxStringW Sha256Hex(const void* pData, size_t n) {
    Sha256Context ctx;
    Sha256Init(&ctx);
    Sha256Update(&ctx, pData, n);
    uint8_t digest[32];
    Sha256Final(&ctx, digest);
    return BytesToHexW(digest, 32);
}

CKxStringW BytesToHexW(const void* pData, int n) {
    CKxStringW out;
    if (!pData || n <= 0) return out;
    const auto* p = static_cast<const unsigned char*>(pData);
    out.SetLength(2 * n);
    char16_t* w = out.GetData();
    for (int i = 0; i < n; i++) {
        w[2 * i] = kLowerDigits[p[i] >> 4];
        w[2 * i + 1] = kLowerDigits[p[i] & 0xF];
    }
    return out;
}
