// String classes, the UTF-8/UTF-16 codec and the formatter behind Format.
#include "kxLib/kxString.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

namespace {

template <typename T>
int CharLen(const T* s) {
    if (!s) return 0;
    return static_cast<int>(std::char_traits<T>::length(s));
}

template <typename T>
T LowerAscii(T c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<T>(c - 'A' + 'a') : c;
}

template <typename T>
bool InSet(const T* set, T c) {
    for (; *set; ++set)
        if (*set == c) return true;
    return false;
}

// The C runtime's decimal parse: leading white space, a sign, digits; the
// value saturates at the 64-bit limits.
template <typename T>
int64_t ParseDecimal(const T* s) {
    if (!s) return 0;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = (*s++ == '-');
    uint64_t v = 0;
    const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
    bool over = false;
    for (; *s >= '0' && *s <= '9'; ++s) {
        unsigned d = static_cast<unsigned>(*s - '0');
        if (over || v > (limit - d) / 10) {
            over = true;
            continue;
        }
        v = v * 10 + d;
    }
    if (over) v = limit;
    return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

void PutUtf16(std::u16string& out, uint32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

std::u16string DecodeUtf8(const char* src, int n) {
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    std::u16string out;
    out.reserve(static_cast<size_t>(n));
    int i = 0;
    while (i < n) {
        unsigned b = s[i];
        if (b < 0x80) {
            out.push_back(static_cast<char16_t>(b));
            ++i;
            continue;
        }
        int more;
        unsigned lo = 0x80, hi = 0xBF;  // range of the first continuation byte
        uint32_t cp;
        if (b >= 0xC2 && b <= 0xDF) {
            more = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            more = 2;
            cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            more = 3;
            cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        int j = i + 1;
        bool ok = true;
        for (int k = 0; k < more; ++k, ++j) {
            if (j >= n) {
                ok = false;
                break;
            }
            unsigned c = s[j];
            unsigned l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
            if (c < l || c > h) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (ok) {
            PutUtf16(out, cp);
        } else {
            out.push_back(0xFFFD);  // the maximal invalid part; resume at the offending byte
        }
        i = j;
    }
    return out;
}

std::string EncodeUtf8(const char16_t* s, int n) {
    std::string out;
    out.reserve(static_cast<size_t>(n) * 3);
    for (int i = 0; i < n; ++i) {
        uint32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// ---- the formatter ----------------------------------------------------------

template <typename T>
void AppendAscii(std::basic_string<T>& out, const char* s, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<T>(static_cast<unsigned char>(s[i])));
}

template <typename T>
void AppendPadded(std::basic_string<T>& out, const T* s, size_t n, int width, bool left) {
    size_t pad = width > 0 && static_cast<size_t>(width) > n ? width - n : 0;
    if (!left) out.append(pad, T(' '));
    out.append(s, n);
    if (left) out.append(pad, T(' '));
}

// Formats one numeric conversion with the C library: spec is the directive
// rebuilt without its length modifier, mod the C modifier to use.
template <typename T, typename V>
void AppendNumber(std::basic_string<T>& out, const std::string& flags, int width, int prec, const char* mod,
                  char conv, V v) {
    std::string spec = "%" + flags;
    if (width >= 0) spec += std::to_string(width);
    if (prec >= 0) spec += "." + std::to_string(prec);
    spec += mod;
    spec += conv;
    char small[128];
    int n = std::snprintf(small, sizeof small, spec.c_str(), v);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        AppendAscii(out, small, n);
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), spec.c_str(), v);
    AppendAscii(out, big.data(), n);
}

template <typename T>
void FormatInto(std::basic_string<T>& out, const T* f, va_list ap) {
    using Other = typename CKxStringT<T>::OtherChar;
    while (*f) {
        if (*f != '%') {
            out.push_back(*f++);
            continue;
        }
        const T* start = f++;
        if (*f == '%') {
            out.push_back('%');
            ++f;
            continue;
        }
        std::string flags;
        bool left = false;
        while (*f == '-' || *f == '+' || *f == ' ' || *f == '#' || *f == '0') {
            if (*f == '-') left = true;
            flags.push_back(static_cast<char>(*f++));
        }
        int width = -1;
        if (*f == '*') {
            width = va_arg(ap, int);
            if (width < 0) {
                left = true;
                flags.push_back('-');
                width = -width;
            }
            ++f;
        } else if (*f >= '0' && *f <= '9') {
            width = 0;
            while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
        }
        int prec = -1;
        if (*f == '.') {
            ++f;
            prec = 0;
            if (*f == '*') {
                prec = va_arg(ap, int);
                ++f;
            } else {
                while (*f >= '0' && *f <= '9') prec = prec * 10 + (*f++ - '0');
            }
        }
        // Length: 0 int, 1 short, 2 char, 3 64-bit, 4 size_t, 5 long double;
        // width of a string or character: 0 own, 'h' narrow, 'l' wide.
        int len = 0;
        char strWidth = 0;
        if (f[0] == 'I' && f[1] == '6' && f[2] == '4') {
            len = 3;
            f += 3;
        } else if (f[0] == 'I' && f[1] == '3' && f[2] == '2') {
            f += 3;
        } else if (f[0] == 'I') {
            len = 4;
            ++f;
        } else if (f[0] == 'l' && f[1] == 'l') {
            len = 3;
            f += 2;
        } else if (f[0] == 'h' && f[1] == 'h') {
            len = 2;
            f += 2;
        } else if (*f == 'h') {
            len = 1;
            strWidth = 'h';
            ++f;
        } else if (*f == 'l' || *f == 'w') {
            strWidth = 'l';  // %ld stays 32-bit, as the format texts were written
            ++f;
        } else if (*f == 'z' || *f == 't') {
            len = 4;
            ++f;
        } else if (*f == 'j') {
            len = 3;
            ++f;
        } else if (*f == 'L') {
            len = 5;
            ++f;
        }
        T conv = *f;
        if (!conv) {
            out.append(start, f);
            break;
        }
        ++f;
        switch (conv) {
            case 'd':
            case 'i': {
                long long v;
                if (len == 3)
                    v = va_arg(ap, long long);
                else if (len == 4)
                    v = va_arg(ap, ptrdiff_t);
                else if (len == 1)
                    v = static_cast<short>(va_arg(ap, int));
                else if (len == 2)
                    v = static_cast<signed char>(va_arg(ap, int));
                else
                    v = va_arg(ap, int);
                AppendNumber(out, flags, width, prec, "ll", 'd', v);
                break;
            }
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                unsigned long long v;
                if (len == 3)
                    v = va_arg(ap, unsigned long long);
                else if (len == 4)
                    v = va_arg(ap, size_t);
                else if (len == 1)
                    v = static_cast<unsigned short>(va_arg(ap, unsigned));
                else if (len == 2)
                    v = static_cast<unsigned char>(va_arg(ap, unsigned));
                else
                    v = va_arg(ap, unsigned);
                AppendNumber(out, flags, width, prec, "ll", static_cast<char>(conv), v);
                break;
            }
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (len == 5)
                    AppendNumber(out, flags, width, prec, "L", static_cast<char>(conv),
                                 va_arg(ap, long double));
                else
                    AppendNumber(out, flags, width, prec, "", static_cast<char>(conv), va_arg(ap, double));
                break;
            case 'p':
                AppendNumber(out, flags, width, prec, "", 'p', va_arg(ap, void*));
                break;
            case 'c':
            case 'C': {
                T c = static_cast<T>(va_arg(ap, int));
                AppendPadded(out, &c, 1, width, left);
                break;
            }
            case 's':
            case 'S': {
                bool own = strWidth == 0 ? conv == 's' : (strWidth == 'h') == std::is_same_v<T, char>;
                std::basic_string<T> text;
                if (own) {
                    const T* s = va_arg(ap, const T*);
                    if (!s) {
                        static const char kNull[] = "(null)";
                        AppendAscii(text, kNull, 6);
                    } else {
                        size_t n = 0;
                        while (s[n] && (prec < 0 || n < static_cast<size_t>(prec))) ++n;
                        text.assign(s, n);
                    }
                } else {
                    const Other* s = va_arg(ap, const Other*);
                    if (!s) {
                        static const char kNull[] = "(null)";
                        AppendAscii(text, kNull, 6);
                    } else {
                        CKxStringT<T> conv2(s);
                        text.assign(conv2.c_str(), static_cast<size_t>(conv2.GetLength()));
                        if (prec >= 0 && text.size() > static_cast<size_t>(prec)) text.resize(prec);
                    }
                }
                AppendPadded(out, text.data(), text.size(), width, left);
                break;
            }
            case 'n':
                (void)va_arg(ap, void*);  // never written through
                break;
            default:
                out.append(start, f);
                break;
        }
    }
}

}  // namespace

int SafeStrLen(const char* s) {
    return CharLen(s);
}
int SafeWcsLen(const char16_t* s) {
    return CharLen(s);
}

CKxStringW KxUtf8ToWide(const char* s, int n) {
    if (!s) return CKxStringW();
    if (n < 0) n = CharLen(s);
    std::u16string w = DecodeUtf8(s, n);
    return CKxStringW(w.data(), static_cast<int>(w.size()));
}

CKxStringA KxWideToUtf8(const char16_t* s, int n) {
    if (!s) return CKxStringA();
    if (n < 0) n = CharLen(s);
    std::string a = EncodeUtf8(s, n);
    return CKxStringA(a.data(), static_cast<int>(a.size()));
}

template <typename T>
const T* CKxStringT<T>::EmptyText() {
    static const T kEmpty[1] = {0};
    return kEmpty;
}

template <typename T>
CKxStringT<T>::CKxStringT(const OtherChar* s) {
    if (!s || !*s) return;
    CKxStringT r;
    if constexpr (std::is_same_v<T, char>)
        r = KxWideToUtf8(s);
    else
        r = KxUtf8ToWide(s);
    *this = std::move(r);
    // The length ends at the first NUL of the converted text.
    if (m_p) SetLen(CharLen(m_p));
}

template <typename T>
void CKxStringT<T>::Free() {
    if (m_p) {
        std::free(reinterpret_cast<char*>(m_p) - kHeaderChars * sizeof(T));
        m_p = nullptr;
    }
}

template <typename T>
CKxStringT<T>& CKxStringT<T>::operator=(CKxStringT&& o) noexcept {
    if (this != &o) {
        Free();
        m_p = o.m_p;
        o.m_p = nullptr;
    }
    return *this;
}

template <typename T>
CKxStringT<T>& CKxStringT<T>::operator=(const T* s) {
    if (s == m_p) return *this;
    if (Owns(s)) {
        // A tail of this string's own text: move it down in place.
        int n = CharLen(s);
        std::memmove(m_p, s, static_cast<size_t>(n) * sizeof(T));
        SetLen(n);
        return *this;
    }
    Empty();
    return Append(s, -1);
}

template <typename T>
CKxStringT<T>& CKxStringT<T>::AssignWide(const char16_t* s) {
    Empty();
    if constexpr (std::is_same_v<T, char>) {
        if (s && *s) {
            CKxStringA r(s);
            Append(r.c_str(), r.GetLength());
        }
    } else {
        Append(s, -1);
    }
    return *this;
}

template <typename T>
void CKxStringT<T>::SetLength(int n) {
    if (n < 0) n = 0;
    if (!m_p || GetCapacity() <= n) {
        int oldLen = GetLength();
        int newCap = n + oldLen / 2 + 1;
        if (newCap <= 16) newCap = 16;
        size_t bytes = (static_cast<size_t>(newCap) + kHeaderChars) * sizeof(T);
        char* block = static_cast<char*>(std::malloc(bytes));
        if (!block) throw std::bad_alloc();
        T* chars = reinterpret_cast<T*>(block + kHeaderChars * sizeof(T));
        if (oldLen > 0) std::memcpy(chars, m_p, static_cast<size_t>(oldLen) * sizeof(T));
        Free();
        m_p = chars;
        Header()[0] = newCap;
        Header()[1] = n;
        std::memset(chars + oldLen, 0, static_cast<size_t>(n - oldLen + 1) * sizeof(T));
        return;
    }
    SetLen(n);
}

template <typename T>
void CKxStringT<T>::Empty() {
    if (m_p) SetLen(0);
}

template <typename T>
CKxStringT<T>& CKxStringT<T>::Append(const T* s, int count) {
    if (!s || count == 0) return *this;
    if (count < 0) count = CharLen(s);
    if (count <= 0) return *this;
    // The text may be this string's own: find it again after a reallocation.
    ptrdiff_t off = Owns(s) ? s - m_p : -1;
    int len = GetLength();
    SetLength(len + count);
    const T* src = off >= 0 ? m_p + off : s;
    std::memmove(m_p + len, src, static_cast<size_t>(count) * sizeof(T));
    m_p[len + count] = 0;
    return *this;
}

template <typename T>
void CKxStringT<T>::AppendChar(T c) {
    int len = GetLength();
    SetLength(len + 1);
    m_p[len] = c;
}

template <typename T>
CKxStringT<T>& CKxStringT<T>::FormatV(const T* fmt, va_list ap) {
    std::basic_string<T> text;
    if (fmt) FormatInto(text, fmt, ap);
    int count = static_cast<int>(text.size());
    SetLength(count + 2);
    if (count) std::memcpy(m_p, text.data(), static_cast<size_t>(count) * sizeof(T));
    m_p[count] = 0;
    SetLen(CharLen(m_p));
    return *this;
}

template <typename T>
CKxStringT<T>& CKxStringT<T>::Format(const T* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    FormatV(fmt, ap);
    va_end(ap);
    return *this;
}

template <typename T>
CKxStringT<T>& CKxStringT<T>::AppendFormat(const T* fmt, ...) {
    CKxStringT tmp;
    va_list ap;
    va_start(ap, fmt);
    tmp.FormatV(fmt, ap);
    va_end(ap);
    return Append(tmp);
}

template <typename T>
void CKxStringT<T>::TrimRight(const T* set) {
    if (!set || !m_p) return;
    int n = GetLength();
    while (n > 0 && InSet(set, m_p[n - 1])) --n;
    SetLen(n);
}

template <typename T>
void CKxStringT<T>::TrimLeft(const T* set) {
    if (!set || !m_p) return;
    int n = GetLength(), i = 0;
    while (i < n && InSet(set, m_p[i])) ++i;
    if (i == 0) return;
    std::memmove(m_p, m_p + i, static_cast<size_t>(n - i) * sizeof(T));
    SetLen(n - i);
}

template <typename T>
void CKxStringT<T>::Trim(const T* set) {
    TrimRight(set);
    TrimLeft(set);
}

template <typename T>
int CKxStringT<T>::TrimRight(T c) {
    int n = GetLength(), removed = 0;
    while (n > 0 && m_p[n - 1] == c) {
        --n;
        ++removed;
    }
    if (removed) SetLen(n);
    return removed;
}

template <typename T>
void CKxStringT<T>::MakeLower() {
    for (int i = 0, n = GetLength(); i < n; ++i) m_p[i] = LowerAscii(m_p[i]);
}

template <typename T>
int CKxStringT<T>::Compare(const T* s) const {
    if (IsEmpty()) return (!s || !*s) ? 0 : -1;
    if (!s) return 1;
    using U = std::make_unsigned_t<T>;
    const T* a = m_p;
    while (*a && *a == *s) ++a, ++s;
    U x = static_cast<U>(*a), y = static_cast<U>(*s);
    return x < y ? -1 : (x > y ? 1 : 0);
}

template <typename T>
int CKxStringT<T>::CompareNoCase(const T* s) const {
    if (IsEmpty()) return -1;
    if (!s) return 1;
    using U = std::make_unsigned_t<T>;
    const T* a = m_p;
    for (;; ++a, ++s) {
        U x = static_cast<U>(LowerAscii(*a)), y = static_cast<U>(LowerAscii(*s));
        if (x != y) return x < y ? -1 : 1;
        if (!x) return 0;
    }
}

template <typename T>
int CKxStringT<T>::Find(const T* s, int start) const {
    if (!m_p || !s) return -1;
    int n = CharLen(s);
    if (n == 1) return FindChar(*s, start);
    if (start < 0) start = 0;
    std::basic_string_view<T> hay(m_p, static_cast<size_t>(GetLength()));
    size_t at = hay.find(std::basic_string_view<T>(s, static_cast<size_t>(n)), static_cast<size_t>(start));
    return at == std::basic_string_view<T>::npos ? -1 : static_cast<int>(at);
}

template <typename T>
int CKxStringT<T>::FindChar(T c, int start) const {
    if (start < 0) start = 0;
    for (int i = start, n = GetLength(); i < n; ++i)
        if (m_p[i] == c) return i;
    return -1;
}

template <typename T>
int CKxStringT<T>::ReverseFind(T c) const {
    for (int i = GetLength() - 1; i >= 0; --i)
        if (m_p[i] == c) return i;
    return -1;
}

template <typename T>
CKxStringT<T> CKxStringT<T>::Left(int n) const {
    int len = GetLength();
    if (n >= len) return *this;
    return n > 0 ? CKxStringT(m_p, n) : CKxStringT();
}

template <typename T>
CKxStringT<T> CKxStringT<T>::Right(int n) const {
    int len = GetLength();
    if (n >= len) return *this;
    return n > 0 ? CKxStringT(m_p + len - n, n) : CKxStringT();
}

template <typename T>
CKxStringT<T> CKxStringT<T>::Mid(int start, int count) const {
    int len = GetLength();
    if (start < 0) start = 0;
    if (start >= len) return CKxStringT();
    int rest = len - start;
    if (count < 0 || count > rest) count = rest;
    return CKxStringT(m_p + start, count);
}

template <typename T>
bool CKxStringT<T>::StartsWith(const T* prefix) const {
    int n = CharLen(prefix);
    if (n == 0) return true;
    if (n > GetLength()) return false;
    return std::memcmp(m_p, prefix, static_cast<size_t>(n) * sizeof(T)) == 0;
}

template <typename T>
int CKxStringT<T>::ToInt() const {
    int64_t v = ParseDecimal(m_p);
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

template <typename T>
int64_t CKxStringT<T>::ToInt64() const {
    return ParseDecimal(m_p);
}

template <typename T>
CKxStringT<T> CKxStringT<T>::FromInt(int v) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%d", v);
    CKxStringT r;
    for (int i = 0; i < n; ++i) r.AppendChar(static_cast<T>(buf[i]));
    return r;
}

template <typename T>
CKxStringT<T> CKxStringT<T>::FromInt64(int64_t v) {
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    CKxStringT r;
    for (int i = 0; i < n; ++i) r.AppendChar(static_cast<T>(buf[i]));
    return r;
}

bool SplitAtFirstW(const CKxStringW& text, const char16_t* sep, CKxStringW& left, CKxStringW& right) {
    int at = text.Find(sep);
    if (at < 0) {
        left = text;
        right.Empty();
        return false;
    }
    CKxStringW l = text.Left(at), r = text.Mid(at + SafeWcsLen(sep));
    left = std::move(l);
    right = std::move(r);
    return true;
}

bool SplitAtFirstA(const CKxStringA& text, const char* sep, CKxStringA& left, CKxStringA& right) {
    int at = text.Find(sep);
    if (at < 0) return false;
    CKxStringA l = text.Left(at), r = text.Mid(at + SafeStrLen(sep));
    left = std::move(l);
    right = std::move(r);
    return true;
}

CKxStringW IntToStringW(int v) {
    return CKxStringW().Format(u"%d", v);
}
CKxStringW UIntToStringW(unsigned v) {
    return CKxStringW().Format(u"%u", v);
}
CKxStringW Int64ToStringW(int64_t v) {
    return CKxStringW().Format(u"%I64d", v);
}

template class CKxStringT<char>;
template class CKxStringT<char16_t>;
