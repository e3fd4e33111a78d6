// Packed files: files installed beside the executable and read back at run
// time (the debug-symbol pack among them), compressed, checked by CRC-32 and
// with their head enciphered.
//
// Bytes, outermost first:
//   the first min(length, 16384) bytes are the output of TeaDecryptBuffer
//   (8-round blocks, key kx::kPackedFileKey); the rest is stored as is;
//   underneath, a compressed buffer: u32 size of the plain record | LZ4 block
//   of the record | u32 CRC-32 of the size word and the block;
//   the plain record: u32 random | u32 kx::kPackedFileTag | u32 content
//   length | the content.
// All words are little-endian. An empty content packs to 21 bytes.
//
// A reader undoes the layers in reverse: TeaEncryptBuffer over the head,
// Decompress with the CRC check, then a record of at least 12 bytes with the
// tag and a content length equal to the bytes after it.
#pragma once

#include <cstdint>

#include "kxLib/kxConstants.h"
#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxString.h"

// The largest content a pack may hold: its record must fit the unpacker's cap.
inline constexpr int KX_PACK_MAX_CONTENT = CKxMemBuffer::MAX_UNPACKED_SIZE - 12;

// Builds the pack of n bytes at pContent with the given random word into
// out (replaced). 1, or 0 when n is negative or above KX_PACK_MAX_CONTENT or
// memory runs out (out then empty).
int PackBuffer(const void* pContent, int n, uint32_t nRandom, CKxMemBuffer& out,
               const char* pszKey = kx::kPackedFileKey);

// Reads a pack: 1 with the content in content (position 0), or 0 when it is
// damaged in any way, content then untouched.
int UnpackBuffer(const CKxMemBuffer& packed, CKxMemBuffer& content, const char* pszKey = kx::kPackedFileKey);

// Packs the file at input into output with a random word from the kernel.
// The pack is written to output + ".tmp" in full and renamed over output, so
// output is either the new pack or what it was before. 0 when the input
// cannot be read whole or is larger than KX_PACK_MAX_CONTENT, or the pack
// cannot be written (no temporary file is left); 1 when output was made.
int PackFile(const CKxStringW& input, const CKxStringW& output);

// Reads the pack at path (at most CKxMemBuffer::MAX_UNPACKED_SIZE bytes) as
// UnpackBuffer does.
int ReadPackedFile(const CKxStringW& path, CKxMemBuffer& content, const char* pszKey = kx::kPackedFileKey);
