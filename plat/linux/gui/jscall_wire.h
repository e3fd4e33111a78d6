// The wire of the page's JsCall between the web process's extension and the
// view's process: one AF_UNIX stream per web process; the extension writes a
// call and blocks reading its answer. Integers little-endian.
//
//   call    u32 n | u8 argc (0..10) | argc x (u8 kind, i32 int, u32 len, len bytes)
//           kind 0: missing, undefined or null; 1: any other value. int is the
//           value's ToInt32, the bytes the UTF-8 of its ToString.
//   answer  u32 n | u8 type | type 0 undefined: nothing; 1 string: the UTF-8
//           bytes; 2 integer: i32
//
// n counts the bytes after it and is at most kMaxFrame: the extension sends
// nothing for a bigger call (the page gets undefined) and the view closes a
// connection that announces one. The body must be exactly n bytes.
//
// Header-only and free of GLib: the extension, which links nothing of ours,
// and the view both include it, and the decoders are pure for the tests and
// the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat::jscall {

inline constexpr uint32_t kMaxFrame = 128u << 20;
inline constexpr int kMaxArgs = 10;

inline constexpr uint8_t kArgMissing = 0;
inline constexpr uint8_t kArgValue = 1;

inline constexpr uint8_t kAnswerUndefined = 0;
inline constexpr uint8_t kAnswerString = 1;
inline constexpr uint8_t kAnswerInteger = 2;

struct Arg {
    uint8_t kind = kArgMissing;
    int32_t i = 0;
    std::string s;
};

struct Answer {
    uint8_t type = kAnswerUndefined;
    int32_t i = 0;
    std::string s;
};

// Result of a decoder: a whole frame taken, more bytes needed, or a frame
// that breaks the rules (the connection ends).
enum class Decode { kDone, kMore, kBad };

inline void PutU32(std::string* out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out->push_back(char(v >> (8 * k)));
}

inline uint32_t GetU32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Appends the call frame of args (at most kMaxArgs of them are sent). False,
// and out unchanged, when it would exceed kMaxFrame.
inline bool EncodeCall(const std::vector<Arg>& args, std::string* out) {
    const size_t argc = args.size() < size_t(kMaxArgs) ? args.size() : size_t(kMaxArgs);
    uint64_t n = 1;
    for (size_t k = 0; k < argc; ++k) n += 9 + uint64_t(args[k].s.size());
    if (n > kMaxFrame) return false;
    PutU32(out, uint32_t(n));
    out->push_back(char(argc));
    for (size_t k = 0; k < argc; ++k) {
        out->push_back(char(args[k].kind));
        PutU32(out, uint32_t(args[k].i));
        PutU32(out, uint32_t(args[k].s.size()));
        out->append(args[k].s);
    }
    return true;
}

inline void EncodeAnswer(const Answer& a, std::string* out) {
    if (a.type == kAnswerString) {
        PutU32(out, uint32_t(1 + a.s.size()));
        out->push_back(char(kAnswerString));
        out->append(a.s);
    } else if (a.type == kAnswerInteger) {
        PutU32(out, 5);
        out->push_back(char(kAnswerInteger));
        PutU32(out, uint32_t(a.i));
    } else {
        PutU32(out, 1);
        out->push_back(char(kAnswerUndefined));
    }
}

// The frame at the front of p: kMore until its n bytes are there (kBad at
// once when n is 0 or above kMaxFrame). *pUsed is the frame's size on kDone.
inline Decode FrameBody(const unsigned char* p, size_t len, const unsigned char** body, uint32_t* n,
                        size_t* pUsed) {
    if (len < 4) return Decode::kMore;
    *n = GetU32(p);
    if (*n == 0 || *n > kMaxFrame) return Decode::kBad;
    if (len - 4 < *n) return Decode::kMore;
    *body = p + 4;
    *pUsed = 4 + size_t(*n);
    return Decode::kDone;
}

inline Decode DecodeCall(const unsigned char* p, size_t len, std::vector<Arg>* args, size_t* pUsed) {
    const unsigned char* b = nullptr;
    uint32_t n = 0;
    const Decode d = FrameBody(p, len, &b, &n, pUsed);
    if (d != Decode::kDone) return d;
    const size_t argc = b[0];
    if (argc > size_t(kMaxArgs)) return Decode::kBad;
    std::vector<Arg> out(argc);
    size_t pos = 1;
    for (Arg& a : out) {
        if (n - pos < 9) return Decode::kBad;
        a.kind = b[pos];
        if (a.kind > kArgValue) return Decode::kBad;
        a.i = int32_t(GetU32(b + pos + 1));
        const uint32_t sl = GetU32(b + pos + 5);
        pos += 9;
        if (n - pos < sl) return Decode::kBad;
        a.s.assign(reinterpret_cast<const char*>(b + pos), sl);
        pos += sl;
    }
    if (pos != n) return Decode::kBad;
    *args = std::move(out);
    return Decode::kDone;
}

inline Decode DecodeAnswer(const unsigned char* p, size_t len, Answer* a, size_t* pUsed) {
    const unsigned char* b = nullptr;
    uint32_t n = 0;
    const Decode d = FrameBody(p, len, &b, &n, pUsed);
    if (d != Decode::kDone) return d;
    Answer out;
    out.type = b[0];
    if (out.type == kAnswerUndefined && n == 1) {
    } else if (out.type == kAnswerString) {
        out.s.assign(reinterpret_cast<const char*>(b + 1), n - 1);
    } else if (out.type == kAnswerInteger && n == 5) {
        out.i = int32_t(GetU32(b + 1));
    } else {
        return Decode::kBad;
    }
    *a = std::move(out);
    return Decode::kDone;
}

// s with each maximal invalid UTF-8 sequence (overlong forms, surrogates and
// values past U+10FFFF included) replaced by U+FFFD.
inline std::string ValidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t k = 0;
    while (k < n) {
        const unsigned char c = p[k];
        size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            out.push_back(char(c));
            ++k;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += "\xEF\xBF\xBD";
            ++k;
            continue;
        }
        size_t got = 1;
        while (got <= need && k + got < n) {
            const unsigned char t = p[k + got];
            const unsigned char l = got == 1 ? lo : 0x80, h = got == 1 ? hi : 0xBF;
            if (t < l || t > h) break;
            ++got;
        }
        if (got == need + 1)
            out.append(reinterpret_cast<const char*>(p + k), got);
        else
            out += "\xEF\xBF\xBD";
        k += got;
    }
    return out;
}

// Whether url is of the site at origin ("https://host"): the origin followed
// by nothing, "/", "?" or "#".
inline bool IsAtOrigin(std::string_view url, std::string_view origin) {
    if (url.substr(0, origin.size()) != origin) return false;
    return url.size() == origin.size() || url[origin.size()] == '/' || url[origin.size()] == '?' ||
           url[origin.size()] == '#';
}

}  // namespace plat::jscall
