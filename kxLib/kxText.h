// Text helpers and the clock: splitting a text at a separator string, picking
// runs of given characters out of a text, splitting a command line, UTF-8
// checks and the conversions to and from the narrow code page (UTF-8 on this
// system), hex text of bytes, joining a list, and the clock and time texts
// that logs and timers use.
//
// NowMs is the clock of every time-out and time difference in the system:
// milliseconds since 1601-01-01 plus 8 hours, read from the monotonic clock
// anchored once to the wall clock, so a stepped system clock neither fires nor
// stalls a time-out.
#pragma once

#include <cstdint>
#include <vector>

#include "kxLib/kxString.h"
#include "plat/clock.h"

// Milliseconds between 1601-01-01 and 1970-01-01.
inline constexpr int64_t kKxEpoch1601To1970Ms = 11644473600000LL;
// The fixed 8 hours that NowMs adds.
inline constexpr int64_t kKxNowMsOffsetMs = 28800000LL;

// Milliseconds since 1601-01-01 plus 8 hours; never decreases.
int64_t NowMs();

// Milliseconds since boot, time suspended included, as 32 bits: it wraps
// after 49.7 days.
uint32_t GetTickCount();

// Splits a text at each occurrence of a separator string. A separator at the
// very end ends the sequence (no empty field after it); two separators in a
// row give an empty field.
template <typename S>
class CStrTokenizerT {
public:
    using Char = typename S::Char;

    CStrTokenizerT() = default;
    CStrTokenizerT(const Char* text, const Char* sep) {
        if (text) SetText(text, sep);
    }
    // New text and separator; the position goes back to 0.
    void SetText(const Char* text, const Char* sep) {
        m_strText = text;
        m_strSep = sep;
        m_nPos = 0;
    }
    // The next field (also kept as the current one); empty at the end.
    const S& Next();
    // True when the text is empty or every field has been taken.
    bool IsEnd() const { return m_strText.IsEmpty() || m_nPos >= m_strText.GetLength(); }
    const S& Current() const { return m_strField; }

private:
    S m_strText;
    S m_strSep;
    S m_strField;
    int32_t m_nPos = 0;
};

using CStrTokenizer = CStrTokenizerT<CKxStringW>;
using CStrTokenizerA = CStrTokenizerT<CKxStringA>;

// Picks the maximal runs of characters of a set out of a text ("1234567890."
// picks dotted addresses); other characters separate runs.
class CStrCharRun {
public:
    CStrCharRun(const char16_t* text, const char16_t* set) : m_strText(text), m_strSet(set) {}
    // The next non-empty run; empty at the end.
    CKxStringW Next();
    bool IsEnd() const { return m_nPos >= m_strText.GetLength(); }

private:
    CKxStringW m_strText;
    CKxStringW m_strSet;
    int32_t m_nPos = -1;
};

// Splits a command line at blanks; a double-quoted argument may hold blanks
// and loses its quotes. Empty arguments are skipped.
class CCmdLineParser {
public:
    explicit CCmdLineParser(const char16_t* cmdLine) : m_strCmdLine(cmdLine) {}
    // The next argument's characters; an empty text at the end.
    const char16_t* NextArg();

private:
    CKxStringW m_strCmdLine;
    int32_t m_nPos = 0;
    CKxStringW m_strArg;
};

// Appends each field of text split at sep to the list. With bTrim each field
// is trimmed of " \r\n\t" and appended only when something is left. An empty
// or null sep splits nothing: the whole text is one field.
void SplitString(std::vector<CKxStringW>& list, const char16_t* text, const char16_t* sep, bool bTrim);
void SplitString(std::vector<CKxStringA>& list, const char* text, const char* sep, bool bTrim);

// Cuts text at a list of markers that must all occur in this order, each
// after the end of the one before: fields[i] is the text between marker i
// and marker i + 1, so n markers give n - 1 fields; text before the first
// marker and after the last is ignored. False (fields emptied) when a
// marker is missing or fewer than 2 are given.
bool SplitByMarkers(const char* text, const char* const* markers, int nMarkers,
                    std::vector<CKxStringA>& fields);

// prefix + items joined by sep + suffix.
CKxStringW JoinStrings(const std::vector<CKxStringW>& list, const char16_t* prefix, const char16_t* sep,
                       const char16_t* suffix);
CKxStringA JoinStrings(const std::vector<CKxStringA>& list, const char* prefix, const char* sep,
                       const char* suffix);

// Narrow code-page text of a UTF-8 text; the narrow code page is UTF-8, so a
// valid text comes back re-encoded and anything else is copied unchanged.
// Null or empty gives an empty string.
CKxStringA Utf8ToAnsi(const char* text);
// UTF-8 of a narrow code-page text: valid UTF-8 is copied; other bytes are
// decoded as the code page, each invalid sequence becoming U+FFFD.
CKxStringA AnsiToUtf8(const char* text);

// Whether n bytes look like UTF-8: ASCII, and lead bytes 0xC0..0xEF followed
// by their continuation bytes (a sequence cut off by the end still counts);
// 0x80..0xBF as a first byte and 0xF0 and above are not. Overlong forms pass.
bool IsUtf8(const void* bytes, int n);

// Two upper-case hex digits per byte; empty for n <= 0.
CKxStringA BytesToHex(const void* bytes, int n);
char HexHighDigit(uint8_t b);
char HexLowDigit(uint8_t b);

// Local time texts: "YYYY-MM-DD hh:mm:ss", "YYYY-MM-DD hh:mm:ss.mmm" (the
// log-file stamp) and "hh:mm:ss.mmm"; now, or of the given time.
CKxStringW LocalTimeString();
CKxStringW GetDateTimeMsText();
CKxStringW GetTimeOfDayText();
CKxStringW LocalTimeString(const plat::LocalTime& t);
CKxStringW GetDateTimeMsText(const plat::LocalTime& t);
CKxStringW GetTimeOfDayText(const plat::LocalTime& t);

template <typename S>
const S& CStrTokenizerT<S>::Next() {
    if (m_nPos < m_strText.GetLength() && !m_strSep.IsEmpty()) {
        int i = m_strText.Find(m_strSep.c_str(), m_nPos);
        if (i < 0) {
            m_strField = m_strText.Mid(m_nPos);
            m_nPos = m_strText.GetLength();
        } else {
            m_strField = m_strText.Mid(m_nPos, i - m_nPos);
            m_nPos = i + m_strSep.GetLength();
        }
    } else {
        m_strField.Empty();
    }
    return m_strField;
}
