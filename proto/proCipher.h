// PRO_CIPHER: the stream cipher of the service protocol.
//
// A 64-bit block function in full cipher feedback (CFB-64). The state is a
// 32-byte key area (the key text's first 32 bytes, zero-padded; the block
// functions use its first 16 as four little-endian u32 k0..k3), an 8-byte
// feedback register (two little-endian u32, y and z) and the index of the
// next register byte. Per byte:
//   when the index is 8: register = block(register, key), index = 0;
//   c = p XOR register[index]; register[index] = c; index += 1
// (deciphering feeds the ciphertext byte back the same way). A state runs on
// across calls: any split of a byte sequence into calls gives the same bytes
// as one call. The register's starting value and the constant C of the block
// functions are in kxLib/kxConstants.h.
//
// Each direction of a connection has its own state: the hello under
// PRO_DEFAULT_KEY and PRO_BlockDefault, everything after it under the
// sender's session key and PRO_BlockSession.
#pragma once

#include <cstdint>

// Replaces the register (y, z) by its image under the key k0..k3.
typedef void (*PRO_BLOCK_FN)(uint32_t* pReg, const uint32_t* pKey);

struct PRO_CIPHER {
    unsigned char byKey[32];  // key text, zero-padded
    unsigned char byReg[8];   // feedback register
    int32_t nPos;             // next register byte, 0..8; 8 = used up
    PRO_BLOCK_FN pfnBlock;    // PRO_BlockDefault or PRO_BlockSession
};

// The key of every hello record and of the stream up to the end of the
// hello. Both ends of every connection use it; it hides the session key from
// casual view only and is no secret.
#define PRO_DEFAULT_KEY "778899&&**(~)_)~"

void PRO_BlockDefault(uint32_t* pReg, const uint32_t* pKey);
void PRO_BlockSession(uint32_t* pReg, const uint32_t* pKey);

// Sets the key area from the first min(strlen, 32) bytes of pszKey (null:
// PRO_DEFAULT_KEY), the register to its starting value, the index to 8, and
// the block function (null: PRO_BlockDefault).
void PRO_CipherInit(PRO_CIPHER* pCipher, const char* pszKey, PRO_BLOCK_FN pfnBlock);

// Enciphers or deciphers n bytes in place; n <= 0 does nothing.
void PRO_Encrypt(PRO_CIPHER* pCipher, void* p, int n);
void PRO_Decrypt(PRO_CIPHER* pCipher, void* p, int n);

// Enciphers n bytes from pSrc into pDst. The ranges may overlap in any way
// (the tunnel path writes a packet to the start of its own buffer, before its
// source).
void PRO_EncryptTo(PRO_CIPHER* pCipher, const void* pSrc, void* pDst, int n);
