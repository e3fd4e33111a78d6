// Small codecs of the class library: the percent-encoder of form fields, the
// Base64 decoder of the node-list reply and the tip parameter, and SHA-256
// with a lower-case hexadecimal digest for downloaded files.
//
// Percent-encoding works on bytes: a byte is escaped as "%XX" (upper-case
// hexadecimal) when it is one of  " < > % \ ^ [ ] ` + $ , @ : ; / ! # ? = &
// or when, read as a signed character, it is below 33 or at least 123 (the
// blank, control characters, { | } ~, 127 and every byte from 128 up). All
// other bytes are copied.
//
// Base64Decode takes the standard alphabet by groups of four characters and
// skips nothing: a character outside the alphabet (a line break, a blank)
// counts as the value 255 and still yields bytes; "=" as a group's third or
// fourth character ends the decoding.
#pragma once

#include <mbedtls/sha256.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "kxLib/kxString.h"

// Percent-encoder of form fields. Holds nothing; make it on the stack.
class CURLEncode {
public:
    CURLEncode() = default;
    virtual ~CURLEncode() = default;

    // The encoded form of n bytes at p (n < 0: up to the NUL).
    CKxStringA Encode(const char* p, int n = -1);
    CKxStringA Encode(const CKxStringA& text) { return Encode(text.c_str(), text.GetLength()); }
    std::string Encode(const std::string& text);
};

// Decodes the Base64 text of nLen characters at pszText (nLen < 0: up to its
// NUL) into pOut, which holds nOutCap bytes; returns the count of bytes
// written. Decoding stops at the text's end or at a NUL, whichever comes
// first, and when pOut is full; it reads nothing past either end and writes
// nothing past nOutCap. A last group of 2 or 3 characters gives 1 or 2
// bytes, a last group of 1 none. pOut may be pszText itself (decoding in
// place): each group is read before its bytes are written.
int Base64Decode(const char* pszText, int nLen, unsigned char* pOut, int nOutCap);

// Standard Base64 of n bytes: the alphabet A-Z a-z 0-9 + /, filled up with
// "=" to a multiple of four characters, no line breaks.
std::string Base64Encode(const void* pData, size_t n);

// SHA-256 of a stream of bytes.
struct Sha256Context {
    mbedtls_sha256_context ctx;
};
void Sha256Init(Sha256Context* pCtx);
// Adds n bytes; any length in one call.
void Sha256Update(Sha256Context* pCtx, const void* pData, size_t n);
// Writes the 32-byte digest; the context must be initialised again before
// it is used once more.
void Sha256Final(Sha256Context* pCtx, uint8_t digest[32]);

// The digest of n bytes as 64 lower-case hexadecimal characters.
CKxStringW Sha256Hex(const void* pData, size_t n);

// Two lower-case hexadecimal digits per byte; empty for n <= 0.
CKxStringW BytesToHexW(const void* pData, int n);
