// JSON documents read through JsonCpp, with members handed out as JsonCpp
// values or as UTF-16 text.
//
// A CJsonDoc lives on the caller's stack: Parse one NUL-terminated UTF-8 text,
// then read members of the root object. Nothing here throws: a text that JsonCpp
// rejects (or that it gives up on by throwing, such as a nesting too deep) is a
// failed Parse, and a member asked of a root that is not an object reads as null.
//
// Text of a value (JsonValueToWString):
//   null, array, object    empty
//   integer                decimal ("%d" / "%u"; values beyond 32 bits in full)
//   real                   "%lf" ("1.000000")
//   string, boolean        the text ("true" / "false" for a boolean), from UTF-8
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <json/json.h>

#include "kxLib/kxString.h"

// Code pages callers name. Both are UTF-8 on this system.
inline constexpr uint32_t kKxCodePageAnsi = 0;
inline constexpr uint32_t kKxCodePageUtf8 = 65001;

class CJsonDoc {
public:
    CJsonDoc() = default;
    CJsonDoc(const CJsonDoc&) = delete;
    CJsonDoc& operator=(const CJsonDoc&) = delete;

    // Parses text (comments collected) into the root. False for a null or empty
    // text and for any text JsonCpp does not accept; the root is then null.
    bool Parse(const char* text);
    // Parses exactly one JSON value from the n bytes at text, with nothing
    // but blanks (space, tab, CR, LF) after it: no comments, no trailing
    // commas, no NaN or Infinity, no NUL anywhere. Such a text can be pasted
    // into a script as an expression and stays that one value. False (root
    // null) for anything else.
    bool ParseStrict(const char* text, size_t n);

    // The root's member by that name; null when it is missing or the root is
    // not an object.
    const Json::Value& GetMember(const char* name) const;
    // The member as text (JsonValueToWString); empty when missing.
    CKxStringW GetString(const char* name) const;

    const Json::Value& GetRoot() const { return m_root; }
    // Byte offset into the text where the last Parse failed; -1 when it did not
    // fail or JsonCpp named no place.
    int GetErrorOffset() const { return m_nErrorOffset; }

private:
    Json::Reader m_reader;
    Json::Value m_root;
    int m_nErrorOffset = -1;
};

// The member of obj by that name; null when it is missing or obj is not an
// object (JsonCpp itself throws for arrays and scalars).
const Json::Value& JsonMember(const Json::Value& obj, const char* name);

// The text of a value by the table at the top of this file.
CKxStringW JsonValueToWString(const Json::Value& v);

// JSON as script text. The text of nLen bytes must be exactly one JSON value
// (RFC 8259; nested at most kJsonScriptMaxDepth deep), followed by nothing
// but blanks and NULs. It is written to *pOut token by token: strings
// escaped again ('"', '\\', control characters and every character beyond
// ASCII as \uXXXX, invalid UTF-8 and lone surrogates as \ufffd), numbers,
// literals and punctuation copied, blanks left out, members in their order.
// A number beyond the range of a double is not taken.
// The result is pure ASCII and one JSON value, and so one script expression
// that runs nothing. False (and *pOut untouched) for any other text.
inline constexpr size_t kJsonScriptMaxDepth = 512;
bool JsonToScript(const char* pText, size_t nLen, std::string* pOut);

// Multibyte text in the named code page (kKxCodePageAnsi or kKxCodePageUtf8,
// both UTF-8 here) as UTF-16; invalid bytes become U+FFFD. Null or empty text
// gives an empty string.
CKxStringW MultiByteToWString(const char* text, uint32_t codePage);
