// INI files ("config.ini" and its kind): lines of "[section]" and
// "key=value", UTF-8, "\n" or "\r\n" line ends, ";" starting a comment line.
//
// Reading: sections and keys match ignoring ASCII case; the first matching
// section and, in it, the first matching key win; names and values are
// trimmed of blanks and tabs, and one pair of matching quotes (" or ') around
// a value is removed. Values are cut to 4094 UTF-16 characters.
//
// Writing: several processes share one file, so a change is made under an
// exclusive lock on "<file>.lock" (beside it), written to "<file>.tmp" and
// renamed over the file: a reader sees the old file or the new one, and no
// writer loses another's change.
#pragma once

#include "kxLib/kxString.h"

// Longest value ReadIniString gives, in UTF-16 characters.
constexpr int KX_INI_VALUE_MAX = 4094;

// The value of key in section of file; pszDefault (null: empty) when the
// file, the section or the key is missing. Both results obey the length cut.
CKxStringW ReadIniString(const char16_t* pszSection, const char16_t* pszKey, const char16_t* pszDefault,
                         const CKxStringW& file);

// Sets key in section to value, adding the section (at the end of the file)
// or the key (after the section's last key) when missing and creating the
// file. A null value removes the key; a null key removes the whole section.
// False when the file cannot be written, or when a name or the value holds a
// line break (or a name another character that would end it early: "=" in a
// key, "]" in a section), so nothing outside the key can change.
bool WriteIniString(const char16_t* pszSection, const char16_t* pszKey, const char16_t* pszValue,
                    const CKxStringW& file);

// The executable's folder + "config.ini", the debug settings file; built
// once per process.
const CKxStringW& GetExeIniPath();

// The number that the leading decimal digits of text make: 0 when there are
// none ("-3", "x", an empty or null text) or they pass the i32 range.
int IniLeadingDigits(const char16_t* text);

// IniLeadingDigits of the value; nDefault when the file, the section or the
// key is missing.
int ReadIniInt(const char16_t* pszSection, const char16_t* pszKey, int nDefault, const CKxStringW& file);

// ReadIniInt of GetExeIniPath().
int GetExeIniInt(const char16_t* pszSection, const char16_t* pszKey, int nDefault);
