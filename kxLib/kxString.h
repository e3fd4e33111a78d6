// The class library's string classes: CKxStringA (bytes, UTF-8 on this
// system) and CKxStringW (UTF-16, char16_t), one template with one behaviour.
//
// A string object is one pointer. A null pointer is the empty string and owns
// nothing. Otherwise the pointer addresses the characters of one heap block of
// (capacity + 8) characters laid out as
//
//   [8 characters of header][capacity characters]
//
// where the last two 32-bit words of the header, just before the characters,
// are the capacity and then (nearest the characters) the length, both signed
// and counted in characters. The narrow header is exactly those 8 bytes; the
// wide header is 16 bytes, its first 8 reserved. Always 0 <= length <
// capacity, the character at index length is NUL, and no two strings share a
// block.
//
// Format texts keep the meanings the system's code was written with: in either
// width %s takes a string of the format's own width and %S one of the other
// width (%hs is always narrow, %ls always wide); %I64d, %I64u, %I64x and %lld
// take 64-bit integers; %ld and %lu take 32-bit ones; %Id, %Iu and %zu take a
// size_t. Conversions between the widths are UTF-8 <-> UTF-16, and invalid
// input becomes U+FFFD.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

template <typename T>
class CKxStringT;

using CKxStringA = CKxStringT<char>;
using CKxStringW = CKxStringT<char16_t>;

// Length of a C string; 0 for a null pointer.
int SafeStrLen(const char* s);
int SafeWcsLen(const char16_t* s);

// UTF-8 <-> UTF-16. n = -1 converts up to the NUL. Each invalid sequence (and
// each unpaired surrogate) becomes one U+FFFD.
CKxStringW KxUtf8ToWide(const char* s, int n = -1);
CKxStringA KxWideToUtf8(const char16_t* s, int n = -1);

template <typename T>
class CKxStringT {
public:
    using Char = T;
    using OtherChar = std::conditional_t<std::is_same_v<T, char>, char16_t, char>;

    CKxStringT() = default;
    CKxStringT(const T* s) { Append(s, -1); }
    CKxStringT(const T* s, int n) { Append(s, n); }
    CKxStringT(const CKxStringT& o) { Append(o.m_p, o.GetLength()); }
    CKxStringT(CKxStringT&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    // The other width, converted (UTF-16 <-> UTF-8).
    CKxStringT(const OtherChar* s);
    // A standard narrow string (wide strings only).
    template <typename U = T, typename = std::enable_if_t<std::is_same_v<U, char16_t>>>
    CKxStringT(const std::string& s) : CKxStringT(s.c_str()) {}
    ~CKxStringT() { Free(); }

    CKxStringT& operator=(const CKxStringT& o) { return operator=(o.c_str()); }
    CKxStringT& operator=(CKxStringT&& o) noexcept;
    CKxStringT& operator=(const T* s);

    // Replaces the contents with the converted wide text (narrow strings).
    CKxStringT& AssignWide(const char16_t* s);

    int GetLength() const { return m_p ? Header()[1] : 0; }
    int GetCapacity() const { return m_p ? Header()[0] : 0; }
    // Never null: a null string yields a shared empty text.
    const T* c_str() const { return m_p ? m_p : EmptyText(); }
    // The characters for writing in place after SetLength; null while null.
    T* GetData() { return m_p; }
    bool IsEmpty() const { return GetLength() == 0; }
    T operator[](int i) const { return m_p[i]; }

    // Grows by the rule below, sets the length to n and a NUL at n. Growth:
    // when capacity <= n the new capacity is n + old length / 2 + 1, at least
    // 16, and the new characters up to n are zero. A block never shrinks.
    void SetLength(int n);
    void Empty();
    // count -1 = up to the NUL; a null text or count <= 0 adds nothing. The
    // text may lie inside this string.
    CKxStringT& Append(const T* s, int count = -1);
    CKxStringT& Append(const CKxStringT& s) { return Append(s.m_p, s.GetLength()); }
    void AppendChar(T c);
    CKxStringT& operator+=(const T* s) { return Append(s, -1); }
    CKxStringT& operator+=(const CKxStringT& s) { return Append(s); }
    CKxStringT& operator+=(T c) {
        AppendChar(c);
        return *this;
    }

    // printf-style formatting with the meanings given at the top of this file.
    // Replaces the contents; the length ends at the first NUL produced.
    CKxStringT& Format(const T* fmt, ...);
    CKxStringT& FormatV(const T* fmt, va_list ap);
    CKxStringT& AppendFormat(const T* fmt, ...);

    // Removes trailing characters of the set, then leading ones.
    void Trim(const T* set);
    void TrimLeft(const T* set);
    void TrimRight(const T* set);
    // Removes trailing occurrences of c; returns how many.
    int TrimRight(T c);
    // Lower-cases each character in place (ASCII letters).
    void MakeLower();

    // Ordinal comparison, -1, 0 or 1. An empty string is equal to a null or
    // empty text and below any other; a non-empty string is above a null text.
    int Compare(const T* s) const;
    // -1 when this string is empty, 1 when s is null, else a case-insensitive
    // comparison (ASCII letters), -1, 0 or 1.
    int CompareNoCase(const T* s) const;
    bool operator==(const T* s) const { return Compare(s) == 0; }
    bool operator!=(const T* s) const { return Compare(s) != 0; }
    bool operator<(const T* s) const { return Compare(s) < 0; }
    bool operator>(const T* s) const { return Compare(s) > 0; }
    bool operator==(const CKxStringT& s) const { return Compare(s.c_str()) == 0; }
    bool operator!=(const CKxStringT& s) const { return Compare(s.c_str()) != 0; }
    bool operator<(const CKxStringT& s) const { return Compare(s.c_str()) < 0; }
    bool operator>(const CKxStringT& s) const { return Compare(s.c_str()) > 0; }

    // Index of the first occurrence at or after start; -1 when none.
    int Find(const T* s, int start = 0) const;
    int FindChar(T c, int start = 0) const;
    // Index of the last occurrence; -1 when none.
    int ReverseFind(T c) const;
    // The first / last n characters, or the whole string when not longer.
    CKxStringT Left(int n) const;
    CKxStringT Right(int n) const;
    // From start to the end (count -1) or at most count characters; empty
    // when start is at or past the end.
    CKxStringT Mid(int start, int count = -1) const;
    bool StartsWith(const T* prefix) const;

    // Decimal conversions of the C runtime; 0 for an empty string.
    int ToInt() const;
    int64_t ToInt64() const;
    static CKxStringT FromInt(int v);
    static CKxStringT FromInt64(int64_t v);

private:
    static constexpr int kHeaderChars = 8;
    static const T* EmptyText();

    int32_t* Header() const { return reinterpret_cast<int32_t*>(m_p) - 2; }
    void SetLen(int n) {
        Header()[1] = n;
        m_p[n] = 0;
    }
    void Free();
    bool Owns(const T* s) const { return m_p && s >= m_p && s <= m_p + GetCapacity(); }

    T* m_p = nullptr;
};

template <typename T>
CKxStringT<T> operator+(const CKxStringT<T>& a, const CKxStringT<T>& b) {
    CKxStringT<T> r(a);
    r += b;
    return r;
}
template <typename T>
CKxStringT<T> operator+(const CKxStringT<T>& a, const T* b) {
    CKxStringT<T> r(a);
    r += b;
    return r;
}
template <typename T>
CKxStringT<T> operator+(const T* a, const CKxStringT<T>& b) {
    CKxStringT<T> r(a);
    r += b;
    return r;
}

// Splits text at the first separator. Found: left is the text before it, right
// the text after it. Not found: left is the whole text and right empty.
// Returns whether the separator was found.
bool SplitAtFirstW(const CKxStringW& text, const char16_t* sep, CKxStringW& left, CKxStringW& right);
// As SplitAtFirstW, but when the separator is not found both outputs are left
// as they were.
bool SplitAtFirstA(const CKxStringA& text, const char* sep, CKxStringA& left, CKxStringA& right);

CKxStringW IntToStringW(int v);
CKxStringW UIntToStringW(unsigned v);
CKxStringW Int64ToStringW(int64_t v);

extern template class CKxStringT<char>;
extern template class CKxStringT<char16_t>;
