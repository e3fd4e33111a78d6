// JSON documents through JsonCpp; see kxJson.h for the conversion rules.
#include "kxLib/kxJson.h"

#include <locale.h>
#include <stdlib.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

const Json::Value& NullValue() {
    static const Json::Value kNull;
    return kNull;
}

CKxStringW AsciiToWide(const char* s) {
    CKxStringW r;
    for (; *s; ++s) r.AppendChar(static_cast<char16_t>(static_cast<unsigned char>(*s)));
    return r;
}

CKxStringW RealToWString(double d) {
    // "%lf" of a large value runs to hundreds of digits; size it first.
    int n = std::snprintf(nullptr, 0, "%lf", d);
    if (n <= 0) return CKxStringW();
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::snprintf(buf.data(), buf.size(), "%lf", d);
    return AsciiToWide(buf.data());
}

}  // namespace

bool CJsonDoc::Parse(const char* text) {
    m_root = Json::Value();
    m_nErrorOffset = -1;
    if (!text || !*text) return false;
    bool ok = false;
    try {
        ok = m_reader.parse(text, m_root, true);
        if (!ok) {
            std::vector<Json::Reader::StructuredError> errors = m_reader.getStructuredErrors();
            if (!errors.empty()) m_nErrorOffset = static_cast<int>(errors.front().offset_start);
        }
    } catch (const std::exception&) {
        // JsonCpp throws instead of failing for some texts (nesting deeper than
        // its stack limit); that is a text it does not accept.
        ok = false;
    }
    if (!ok) m_root = Json::Value();
    return ok;
}

namespace {

// One number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(const char* s, size_t n) {
    auto digit = [&](size_t i) { return i < n && s[i] >= '0' && s[i] <= '9'; };
    size_t i = 0;
    if (i < n && s[i] == '-') ++i;
    if (!digit(i)) return false;
    if (s[i] == '0') {
        ++i;
    } else {
        while (digit(i)) ++i;
    }
    if (i < n && s[i] == '.') {
        if (!digit(++i)) return false;
        while (digit(i)) ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    return i == n;
}

// The offset of the first number outside strings that JSON does not allow
// (JsonCpp's reader also takes "+1", "01", "1." and a lone "-"), or -1.
int BadNumberOffset(const char* t, size_t n) {
    bool bInString = false;
    for (size_t i = 0; i < n;) {
        const char c = t[i];
        if (bInString) {
            if (c == '\\') {
                i += 2;
                continue;
            }
            if (c == '"') bInString = false;
            ++i;
            continue;
        }
        if (c == '"') {
            bInString = true;
            ++i;
            continue;
        }
        if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) {
            size_t j = i;
            while (j < n && ((t[j] >= '0' && t[j] <= '9') || t[j] == '+' || t[j] == '-' || t[j] == '.' ||
                             t[j] == 'e' || t[j] == 'E'))
                ++j;
            if (!IsJsonNumber(t + i, j - i)) return static_cast<int>(i);
            i = j;
            continue;
        }
        ++i;
    }
    return -1;
}

}  // namespace

bool CJsonDoc::ParseStrict(const char* text, size_t n) {
    m_root = Json::Value();
    m_nErrorOffset = -1;
    if (!text || n == 0) return false;
    const void* nul = memchr(text, '\0', n);
    if (nul) {
        m_nErrorOffset = static_cast<int>(static_cast<const char*>(nul) - text);
        return false;
    }
    if (int bad = BadNumberOffset(text, n); bad >= 0) {
        m_nErrorOffset = bad;
        return false;
    }
    // Built once: the settings never change, and a reader made from them is
    // used by one call only.
    static const Json::CharReaderBuilder* s_pBuilder = [] {
        auto* b = new Json::CharReaderBuilder();  // never freed
        Json::Value& set = b->settings_;
        set["collectComments"] = false;
        // A comment would hide the rest of a text from the reader but not
        // from a script: "//" ends at U+2028 there, and only at CR/LF here.
        set["allowComments"] = false;
        set["allowTrailingCommas"] = false;
        set["allowSpecialFloats"] = false;
        set["allowSingleQuotes"] = false;
        set["allowNumericKeys"] = false;
        set["allowDroppedNullPlaceholders"] = false;
        set["failIfExtra"] = true;
        return b;
    }();
    bool ok = false;
    try {
        std::unique_ptr<Json::CharReader> reader(s_pBuilder->newCharReader());
        std::string errors;
        ok = reader->parse(text, text + n, &m_root, &errors);
    } catch (const std::exception&) {
        ok = false;  // nesting beyond the reader's stack limit
    }
    if (!ok) m_root = Json::Value();
    return ok;
}

const Json::Value& CJsonDoc::GetMember(const char* name) const {
    return JsonMember(m_root, name);
}

CKxStringW CJsonDoc::GetString(const char* name) const {
    return JsonValueToWString(GetMember(name));
}

const Json::Value& JsonMember(const Json::Value& obj, const char* name) {
    if (!name || !obj.isObject()) return NullValue();
    const Json::Value* v = obj.find(name, name + std::char_traits<char>::length(name));
    return v ? *v : NullValue();
}

CKxStringW JsonValueToWString(const Json::Value& v) {
    char buf[32];
    switch (v.type()) {
        case Json::intValue:
            std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<int64_t>(v.asLargestInt()));
            return AsciiToWide(buf);
        case Json::uintValue:
            std::snprintf(buf, sizeof buf, "%" PRIu64, static_cast<uint64_t>(v.asLargestUInt()));
            return AsciiToWide(buf);
        case Json::realValue:
            return RealToWString(v.asDouble());
        case Json::stringValue: {
            // A string may hold NUL characters ("\u0000"); its text ends at the
            // first one, as every C-string reader of it sees it.
            std::string s = v.asString();
            return MultiByteToWString(s.c_str(), kKxCodePageUtf8);
        }
        case Json::booleanValue:
            return CKxStringW(v.asBool() ? u"true" : u"false");
        case Json::nullValue:
        case Json::arrayValue:
        case Json::objectValue:
            break;
    }
    return CKxStringW();
}

CKxStringW MultiByteToWString(const char* text, uint32_t codePage) {
    if (!text || !*text) return CKxStringW();
    // The ANSI code page of this system is UTF-8, so both code pages convert
    // alike; bytes that are not UTF-8 come out as U+FFFD instead of failing.
    (void)codePage;
    return KxUtf8ToWide(text, -1);
}

// ---- JSON as script text

namespace {

bool IsJsonBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void PutEscapedUnit(std::string* out, uint32_t u) {
    static const char kHex[] = "0123456789abcdef";
    out->append("\\u");
    out->push_back(kHex[(u >> 12) & 15]);
    out->push_back(kHex[(u >> 8) & 15]);
    out->push_back(kHex[(u >> 4) & 15]);
    out->push_back(kHex[u & 15]);
}

void PutCodePoint(std::string* out, uint32_t cp) {
    if (cp == '"') {
        out->append("\\\"");
    } else if (cp == '\\') {
        out->append("\\\\");
    } else if (cp < 0x20 || cp == 0x7F) {
        PutEscapedUnit(out, cp);
    } else if (cp < 0x80) {
        out->push_back(char(cp));
    } else if (cp < 0x10000) {
        PutEscapedUnit(out, cp);
    } else {
        cp -= 0x10000;
        PutEscapedUnit(out, 0xD800 + (cp >> 10));
        PutEscapedUnit(out, 0xDC00 + (cp & 0x3FF));
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ReadHex4(const char* p, size_t n, size_t i, uint32_t* pOut) {
    if (n - i < 4) return false;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
        const int d = HexDigit(p[i + k]);
        if (d < 0) return false;
        v = v * 16 + uint32_t(d);
    }
    *pOut = v;
    return true;
}

// One UTF-8 sequence at p[i]; its code point and length, or U+FFFD for the
// maximal invalid part (length at least 1).
uint32_t DecodeUtf8(const unsigned char* p, size_t n, size_t i, size_t* pLen) {
    const unsigned char c = p[i];
    *pLen = 1;
    if (c < 0x80) return c;
    size_t need;
    uint32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0xFFFD;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= n) return 0xFFFD;
        const unsigned char t = p[i + k];
        if (t < lo || t > hi) return 0xFFFD;
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (t & 0x3F);
        *pLen = k + 1;
    }
    return cp;
}

// The string starting at p[i] == '"', re-escaped into out; i ends after its
// closing quote. False when it is not a JSON string.
bool CopyString(const char* p, size_t n, size_t* pI, std::string* out) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    size_t i = *pI + 1;
    out->push_back('"');
    for (;;) {
        if (i >= n) return false;
        const unsigned char c = u[i];
        if (c == '"') {
            ++i;
            break;
        }
        if (c < 0x20) return false;
        if (c != '\\') {
            size_t len;
            PutCodePoint(out, DecodeUtf8(u, n, i, &len));
            i += len;
            continue;
        }
        if (i + 1 >= n) return false;
        const char e = p[i + 1];
        i += 2;
        switch (e) {
            case '"':
                PutCodePoint(out, '"');
                break;
            case '\\':
                PutCodePoint(out, '\\');
                break;
            case '/':
                PutCodePoint(out, '/');
                break;
            case 'b':
                PutCodePoint(out, '\b');
                break;
            case 'f':
                PutCodePoint(out, '\f');
                break;
            case 'n':
                PutCodePoint(out, '\n');
                break;
            case 'r':
                PutCodePoint(out, '\r');
                break;
            case 't':
                PutCodePoint(out, '\t');
                break;
            case 'u': {
                uint32_t v;
                if (!ReadHex4(p, n, i, &v)) return false;
                i += 4;
                if (v >= 0xD800 && v <= 0xDBFF) {
                    uint32_t w;
                    if (n - i >= 6 && p[i] == '\\' && p[i + 1] == 'u' && ReadHex4(p, n, i + 2, &w) &&
                        w >= 0xDC00 && w <= 0xDFFF) {
                        i += 6;
                        PutCodePoint(out, 0x10000 + ((v - 0xD800) << 10) + (w - 0xDC00));
                    } else {
                        PutCodePoint(out, 0xFFFD);  // a lone high surrogate
                    }
                } else if (v >= 0xDC00 && v <= 0xDFFF) {
                    PutCodePoint(out, 0xFFFD);  // a lone low surrogate
                } else {
                    PutCodePoint(out, v);
                }
                break;
            }
            default:
                return false;
        }
    }
    out->push_back('"');
    *pI = i;
    return true;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, copied.
bool CopyNumber(const char* p, size_t n, size_t* pI, std::string* out) {
    size_t i = *pI;
    const size_t start = i;
    if (i < n && p[i] == '-') ++i;
    if (i >= n) return false;
    if (p[i] == '0') {
        ++i;
    } else if (p[i] >= '1' && p[i] <= '9') {
        while (i < n && IsDigit(p[i])) ++i;
    } else {
        return false;
    }
    if (i < n && p[i] == '.') {
        ++i;
        if (i >= n || !IsDigit(p[i])) return false;
        while (i < n && IsDigit(p[i])) ++i;
    }
    if (i < n && (p[i] == 'e' || p[i] == 'E')) {
        ++i;
        if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
        if (i >= n || !IsDigit(p[i])) return false;
        while (i < n && IsDigit(p[i])) ++i;
    }
    // A number beyond the range of a double reads as Infinity in a script
    // and is refused by JSON readers: not taken. (One too small reads as 0.)
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    const std::string token(p + start, i - start);
    if (std::isinf(strtod_l(token.c_str(), nullptr, c))) return false;
    out->append(token);
    *pI = i;
    return true;
}

bool CopyLiteral(const char* p, size_t n, size_t* pI, std::string* out) {
    for (const char* lit : {"true", "false", "null"}) {
        const size_t len = std::strlen(lit);
        if (n - *pI >= len && std::memcmp(p + *pI, lit, len) == 0) {
            out->append(lit, len);
            *pI += len;
            return true;
        }
    }
    return false;
}

}  // namespace

bool JsonToScript(const char* pText, size_t nLen, std::string* pOut) {
    std::string out;
    out.reserve(nLen + 16);
    std::vector<char> stack;  // '[' or '{' per open container
    size_t i = 0;
    auto skip = [&] {
        while (i < nLen && IsJsonBlank(pText[i])) ++i;
    };
    // What comes next: a value, a member name (or '}' right after '{'), or
    // what follows a value.
    enum { kValue, kValueOrEnd, kName, kNameOrEnd, kAfter } want = kValue;
    for (;;) {
        skip();
        if (want == kAfter) {
            if (stack.empty()) break;
            if (i >= nLen) return false;
            const char c = pText[i];
            if (c == ',') {
                out.push_back(',');
                ++i;
                want = stack.back() == '{' ? kName : kValue;
            } else if ((c == ']' && stack.back() == '[') || (c == '}' && stack.back() == '{')) {
                out.push_back(c);
                ++i;
                stack.pop_back();
            } else {
                return false;
            }
            continue;
        }
        if (i >= nLen) return false;
        const char c = pText[i];
        if (want == kName || want == kNameOrEnd) {
            if (want == kNameOrEnd && c == '}') {
                out.push_back('}');
                ++i;
                stack.pop_back();
                want = kAfter;
                continue;
            }
            if (c != '"' || !CopyString(pText, nLen, &i, &out)) return false;
            skip();
            if (i >= nLen || pText[i] != ':') return false;
            out.push_back(':');
            ++i;
            want = kValue;
            continue;
        }
        if (want == kValueOrEnd && c == ']') {
            out.push_back(']');
            ++i;
            stack.pop_back();
            want = kAfter;
            continue;
        }
        if (c == '[' || c == '{') {
            if (stack.size() >= kJsonScriptMaxDepth) return false;
            stack.push_back(c);
            out.push_back(c);
            ++i;
            want = c == '[' ? kValueOrEnd : kNameOrEnd;
            continue;
        }
        bool ok;
        if (c == '"')
            ok = CopyString(pText, nLen, &i, &out);
        else if (c == '-' || IsDigit(c))
            ok = CopyNumber(pText, nLen, &i, &out);
        else
            ok = CopyLiteral(pText, nLen, &i, &out);
        if (!ok) return false;
        want = kAfter;
    }
    // After the value only blanks and NULs.
    for (; i < nLen; ++i)
        if (!IsJsonBlank(pText[i]) && pText[i] != '\0') return false;
    pOut->swap(out);
    return true;
}
