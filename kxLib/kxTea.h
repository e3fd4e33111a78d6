// TEA-like block ciphers run over a whole buffer in place, for the system's
// own enciphered files.
//
// A block is 8 bytes read as two little-endian u32 words (y, z); a key is the
// first 16 bytes of a key text read as four little-endian u32 words k0..k3
// (for a UTF-16 key text that is its first 8 characters). There are two
// variants: 32 rounds with delta kx::kTeaDelta32 and 8 rounds with
// kx::kTeaDelta8. One round (sum += delta first):
//   y += ((z << 4) + (k0 ^ z) + k1) + ((z >> 5) ^ sum)
//   z += ((y << 4) + (k2 ^ y) + k3) + ((y >> 5) ^ sum)
//
// The buffer transforms chain the blocks: whole block i is keyed with
// (C[i-1], k2, k3), C[i-1] being the previous block in its enciphered form
// and C[-1] the key's (k0, k1). The last (length mod 8) bytes are XORed with
// kx::kTeaTail and with the first bytes of the last enciphered block (of the
// key when there is no whole block). TeaEncryptBuffer and TeaDecryptBuffer
// undo each other whichever runs first; a file written with one is read
// with the other.
#pragma once

#include <cstdint>

// Block functions, in place on 8 bytes with a 16-byte key.
void TeaEncryptBlock32(void* pBlock, const void* pKey);
void TeaDecryptBlock32(void* pBlock, const void* pKey);
void TeaEncryptBlock8(void* pBlock, const void* pKey);
void TeaDecryptBlock8(void* pBlock, const void* pKey);

// Forward buffer transform in place: bEight nonzero = 8-round blocks, 0 =
// 32-round blocks. Nothing happens for nLen <= 0.
void TeaEncryptBuffer(void* pData, int nLen, const void* pKey, int bEight);

// Inverse buffer transform in place, same flag meaning. A changed byte in
// enciphered block i changes only blocks i and i + 1 (or the tail) here.
void TeaDecryptBuffer(void* pData, int nLen, const void* pKey, int bEight);
