// Text helpers and the clock.
#include "kxLib/kxText.h"

#include <cstring>

#include "plat/clock.h"

int64_t NowMs() {
    return plat::SteadyWallMs() + kKxEpoch1601To1970Ms + kKxNowMsOffsetMs;
}

uint32_t GetTickCount() {
    return static_cast<uint32_t>(plat::BootTimeMs());
}

CKxStringW CStrCharRun::Next() {
    CKxStringW run;
    for (;;) {
        ++m_nPos;
        if (m_nPos >= m_strText.GetLength()) return run;
        char16_t c = m_strText[m_nPos];
        if (m_strSet.FindChar(c) >= 0)
            run.AppendChar(c);
        else if (!run.IsEmpty())
            return run;
    }
}

const char16_t* CCmdLineParser::NextArg() {
    const int len = m_strCmdLine.GetLength();
    for (;;) {
        if (m_nPos >= len) return u"";
        int b = m_strCmdLine.FindChar(u' ', m_nPos);
        int q = m_strCmdLine.FindChar(u'"', m_nPos);
        if (b < 0 && q < 0) {
            m_strArg = m_strCmdLine.Mid(m_nPos);
            m_nPos = len;
        } else if (q < 0 || (b >= 0 && b < q)) {
            m_strArg = m_strCmdLine.Mid(m_nPos, b - m_nPos);
            m_nPos = b + 1;
        } else {
            // An unclosed quote runs to the end of the text.
            int c = m_strCmdLine.FindChar(u'"', q + 1);
            if (c < 0) c = len;
            m_strArg = m_strCmdLine.Mid(q + 1, c - q - 1);
            m_nPos = c + 1;
        }
        if (!m_strArg.IsEmpty()) return m_strArg.c_str();
    }
}

namespace {

template <typename S>
void SplitInto(std::vector<S>& list, const typename S::Char* text, const typename S::Char* sep, bool bTrim,
               const typename S::Char* blanks) {
    auto add = [&](S field) {
        if (bTrim) {
            field.Trim(blanks);
            if (field.IsEmpty()) return;
        }
        list.push_back(field);
    };
    // Without a separator the tokenizer never moves on: the text is one field.
    if (S(sep).IsEmpty()) {
        if (!S(text).IsEmpty()) add(S(text));
        return;
    }
    CStrTokenizerT<S> tok(text, sep);
    while (!tok.IsEnd()) add(tok.Next());
}

template <typename S>
S JoinAll(const std::vector<S>& list, const typename S::Char* prefix, const typename S::Char* sep,
          const typename S::Char* suffix) {
    S out(prefix);
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += sep;
        out += list[i];
    }
    out += suffix;
    return out;
}

}  // namespace

void SplitString(std::vector<CKxStringW>& list, const char16_t* text, const char16_t* sep, bool bTrim) {
    SplitInto(list, text, sep, bTrim, u" \r\n\t");
}

void SplitString(std::vector<CKxStringA>& list, const char* text, const char* sep, bool bTrim) {
    SplitInto(list, text, sep, bTrim, " \r\n\t");
}

bool SplitByMarkers(const char* text, const char* const* markers, int nMarkers,
                    std::vector<CKxStringA>& fields) {
    fields.clear();
    if (!text || !markers || nMarkers < 2) return false;
    const char* p = strstr(text, markers[0]);
    if (!p) return false;
    p += strlen(markers[0]);
    for (int i = 1; i < nMarkers; ++i) {
        const char* q = strstr(p, markers[i]);
        if (!q) {
            fields.clear();
            return false;
        }
        fields.emplace_back(p, static_cast<int>(q - p));
        p = q + strlen(markers[i]);
    }
    return true;
}

CKxStringW JoinStrings(const std::vector<CKxStringW>& list, const char16_t* prefix, const char16_t* sep,
                       const char16_t* suffix) {
    return JoinAll(list, prefix, sep, suffix);
}

CKxStringA JoinStrings(const std::vector<CKxStringA>& list, const char* prefix, const char* sep,
                       const char* suffix) {
    return JoinAll(list, prefix, sep, suffix);
}

CKxStringA Utf8ToAnsi(const char* text) {
    int n = SafeStrLen(text);
    if (n == 0) return CKxStringA();
    if (!IsUtf8(text, n)) return CKxStringA(text, n);
    CKxStringW wide = KxUtf8ToWide(text, n);
    return KxWideToUtf8(wide.c_str(), wide.GetLength());
}

CKxStringA AnsiToUtf8(const char* text) {
    int n = SafeStrLen(text);
    if (n == 0) return CKxStringA();
    if (IsUtf8(text, n)) return CKxStringA(text, n);
    CKxStringW wide = KxUtf8ToWide(text, n);
    return KxWideToUtf8(wide.c_str(), wide.GetLength());
}

bool IsUtf8(const void* bytes, int n) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    int i = 0;
    while (i < n) {
        uint8_t c = p[i];
        int follow;
        if (c < 0x80)
            follow = 0;
        else if (c < 0xC0)
            return false;
        else if (c < 0xE0)
            follow = 1;
        else if (c < 0xF0)
            follow = 2;
        else
            return false;
        ++i;
        for (int k = 0; k < follow; ++k, ++i) {
            if (i >= n) return true;
            if ((p[i] & 0xC0) != 0x80) return false;
        }
    }
    return true;
}

char HexHighDigit(uint8_t b) {
    return "0123456789ABCDEF"[b >> 4];
}
char HexLowDigit(uint8_t b) {
    return "0123456789ABCDEF"[b & 0x0F];
}

CKxStringA BytesToHex(const void* bytes, int n) {
    CKxStringA out;
    if (n <= 0 || !bytes) return out;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    out.SetLength(n * 2);
    char* d = out.GetData();
    for (int i = 0; i < n; ++i) {
        d[2 * i] = HexHighDigit(p[i]);
        d[2 * i + 1] = HexLowDigit(p[i]);
    }
    return out;
}

CKxStringW LocalTimeString(const plat::LocalTime& t) {
    CKxStringW s;
    s.Format(u"%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return s;
}

CKxStringW GetDateTimeMsText(const plat::LocalTime& t) {
    CKxStringW s;
    s.Format(u"%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour, t.minute, t.second,
             t.millisecond);
    return s;
}

CKxStringW GetTimeOfDayText(const plat::LocalTime& t) {
    CKxStringW s;
    s.Format(u"%02d:%02d:%02d.%03d", t.hour, t.minute, t.second, t.millisecond);
    return s;
}

static plat::LocalTime Now() {
    plat::LocalTime t;
    plat::LocalTimeNow(&t);
    return t;
}

CKxStringW LocalTimeString() {
    return LocalTimeString(Now());
}
CKxStringW GetDateTimeMsText() {
    return GetDateTimeMsText(Now());
}
CKxStringW GetTimeOfDayText() {
    return GetTimeOfDayText(Now());
}
